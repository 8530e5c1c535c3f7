/*
 * Each accessor calls std::getenv afresh, so nothing is cached and every call sees the environment
 * as it stands.
 */
#include "core/base/environment.hpp"

#include <cstdlib>

namespace tessaloom_core::environment {

const char* device() { return std::getenv("TESSALOOM_DEVICE"); }

const char* pca_dense_mb() { return std::getenv("TESSALOOM_PCA_DENSE_MB"); }

const char* knn_kernel() { return std::getenv("TESSALOOM_KNN_KERNEL"); }

const char* profile() { return std::getenv("TESSALOOM_PROFILE"); }

}  // namespace tessaloom_core::environment
