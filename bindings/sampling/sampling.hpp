// The sampling group: subsampling of cells and downsampling of counts.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::sampling {

FunctionDef subsample_def();
FunctionDef downsample_counts_def();

}  // namespace _tessaloom::sampling
