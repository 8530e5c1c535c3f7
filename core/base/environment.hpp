// Every environment variable the system reads, each looked up afresh whenever its accessor is
// called. An accessor gives the variable's value, or null when it is unset; what the value means
// is decided where it is used.
#pragma once

namespace tessaloom_core::environment {

// TESSALOOM_DEVICE: exactly "cpu" refuses the context of the own GPU kernels (the tensor layer's
// device resolution is unaffected).
const char* device();

// TESSALOOM_PCA_DENSE_MB: the size in MiB up to which PCA copies a sparse matrix dense.
const char* pca_dense_mb();

// TESSALOOM_KNN_KERNEL: "simd" selects the SIMD-group kNN kernel where it applies.
const char* knn_kernel();

// TESSALOOM_PROFILE: set to any value, FFT t-SNE writes its phase timings to standard error.
const char* profile();

}  // namespace tessaloom_core::environment
