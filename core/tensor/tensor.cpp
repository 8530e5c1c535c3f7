/*
 * Implements the host side of Tensor. Constructors and fresh allocate row-major storage, and views
 * rewrite shape, strides and offset over the same shared storage. Element-wise operations go
 * through mapped and map_elements: each input becomes an Operand carrying its own strides over the
 * output's axes (0 where broadcast). simplify then collapses the axes, and the output is walked as
 * flat row-major index ranges spread over the pool. TensorAccess gives these anonymous-namespace
 * helpers the private storage, offset and fresh. sum_keepdim and cat first take a contiguous copy
 * of their input and then work on flat outer/axis/inner blocks.
 */
#include "core/tensor/tensor.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::tensor {

namespace {

// Elements per task of an element-wise pass.
constexpr std::size_t kElementGrain = 1 << 15;
// Reductions longer than this are summed in chunks of this length, combined in chunk order.
constexpr std::size_t kReduceChunk = 4096;

TensorError fail(std::string message) { return TensorError{std::move(message)}; }

std::string device_text(const Device& device) {
  return device.is_cpu() ? std::string("cpu") : "metal:" + std::to_string(device.ordinal());
}

// Operations run on the host only: this build has no back end that holds tensors elsewhere.
Status require_host(const Device& device, const char* operation) {
  if (device.is_cpu()) return {};
  return fail(std::string(operation) + " on " + device_text(device) +
              ": this build has no Metal back end that holds tensors");
}

Status require_same_device(const Device& a, const Device& b, const char* operation) {
  if (a == b) return {};
  return fail(std::string("tensors on different devices in ") + operation + ": " + device_text(a) + " and " +
              device_text(b));
}

// Multiplies the axis sizes with an overflow check, so a huge shape is reported instead of
// wrapping. An empty (rank-0) shape gives 1, and any axis of size 0 gives 0; for example, [2, 3,
// 4] gives 24.
Result<std::size_t> element_count_of(const Shape& shape) {
  std::size_t count = 1;
  for (std::size_t size : shape) {
    auto product = checked::checked_mul<std::size_t>(count, size);
    if (!product) return fail("shape " + shape_text(shape) + " has more elements than memory can address");
    count = *product;
  }
  return count;
}

// The last axis gets stride 1 and each earlier axis gets the next axis's stride times its size:
// [2, 3, 4] gives [12, 4, 1]. The loop writes strides[axis - 1] for axis from size-1 down to 1, so
// a rank-0 shape gives no strides.
std::vector<std::size_t> row_major_strides(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  for (std::size_t axis = shape.size(); axis-- > 1;) strides[axis - 1] = strides[axis] * shape[axis];
  return strides;
}

// One input of an element-wise pass: its first element and its strides over the output's axes (0
// along an axis it is broadcast over).
struct Operand {
  const float* data;
  // One stride per axis of the output shape the pass walks, not per axis of the source tensor.
  std::vector<std::size_t> strides;
};

// Drops axes of size 1 and merges neighbouring axes that every operand walks as one, so contiguous
// inputs become a single run.
template <std::size_t N>
void simplify(Shape& shape, std::array<Operand, N>& operands) {
  // An axis merges into the last kept one when, for every operand, one step of the kept axis
  // equals a full walk of this axis. For contiguous [2, 3, 4] with strides [12, 4, 1]: 12 == 4*3
  // merges into (6, stride 4), then 4 == 1*4 merges into (24, stride 1). Broadcast axes with
  // stride 0 satisfy 0 == 0*size.
  Shape kept_shape;
  std::array<std::vector<std::size_t>, N> kept;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    // An axis of size 1 is never stepped along, so its stride does not matter and it can be
    // dropped. If every axis is size 1, the shape ends up empty.
    if (shape[axis] == 1) continue;
    const bool merge = !kept_shape.empty() && std::all_of(operands.begin(), operands.end(), [&](const Operand& op) {
      const std::size_t k = &op - operands.data();
      return kept[k].back() == op.strides[axis] * shape[axis];
    });
    if (merge) {
      kept_shape.back() *= shape[axis];
      for (std::size_t k = 0; k < N; ++k) kept[k].back() = operands[k].strides[axis];
    } else {
      kept_shape.push_back(shape[axis]);
      for (std::size_t k = 0; k < N; ++k) kept[k].push_back(operands[k].strides[axis]);
    }
  }
  shape = std::move(kept_shape);
  for (std::size_t k = 0; k < N; ++k) operands[k].strides = std::move(kept[k]);
}

// out[i] = f(inputs at element i) over `shape` in row-major order, in runs along the last axis.
template <std::size_t N, class F>
void map_elements(Shape shape, std::array<Operand, N> operands, float* out, F f) {
  std::size_t total = 1;
  for (std::size_t size : shape) total *= size;
  // A rank-0 shape has total 1 and still runs; an axis of size 0 returns here before anything is
  // read or written.
  if (total == 0) return;
  simplify(shape, operands);
  // simplify removed every axis, which happens when all axes have size 1. A length-1 axis with
  // stride 0 lets the loop below read the single value at each operand's data.
  if (shape.empty()) {  // a single value
    shape.push_back(1);
    for (Operand& op : operands) op.strides.push_back(0);
  }
  const std::size_t rank = shape.size();
  const std::size_t cols = shape.back();
  // Each task gets a range [begin, end) of flat output indices, with about kElementGrain indices
  // per task.
  parallel::for_ranges(total, kElementGrain, [&](std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
      // The flat index is decoded mixed-radix: first the column within the last axis, then each
      // outer axis from the innermost out, adding index*stride to every operand's start pointer.
      std::size_t row = i / cols;
      const std::size_t col = i % cols;
      std::array<const float*, N> at;
      std::array<std::size_t, N> step;
      for (std::size_t k = 0; k < N; ++k) {
        at[k] = operands[k].data + col * operands[k].strides[rank - 1];
        step[k] = operands[k].strides[rank - 1];
      }
      for (std::size_t axis = rank - 1; axis-- > 0;) {
        const std::size_t index = row % shape[axis];
        row /= shape[axis];
        for (std::size_t k = 0; k < N; ++k) at[k] += index * operands[k].strides[axis];
      }
      // A run ends at the end of its row or of the task's range, whichever comes first. With cols
      // = 10, begin = 25 and end = 40, the runs are 25..29 (row 2, from column 5) and then 30..39.
      const std::size_t run = std::min(cols - col, end - i);
      // simplify keeps the elements in row-major order, so flat index i of the merged shape is
      // also element i of the contiguous output.
      float* target = out + i;
      for (std::size_t c = 0; c < run; ++c) {
        // N is fixed at compile time, so only the branch with the matching arity of f is compiled.
        if constexpr (N == 1) {
          target[c] = f(at[0][c * step[0]]);
        } else if constexpr (N == 2) {
          target[c] = f(at[0][c * step[0]], at[1][c * step[1]]);
        } else {
          target[c] = f(at[0][c * step[0]], at[1][c * step[1]], at[2][c * step[2]]);
        }
      }
      i += run;
    }
  });
}

// The output shape of broadcasting a with b, or nothing when they do not broadcast.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::size_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[i] = da == 1 ? db : da;
  }
  return out;
}

}  // namespace

// The parts of a Tensor that the element-wise passes need, without exposing them in the header.
struct TensorAccess {
  static const float* first(const Tensor& t) { return t.storage_.get() + t.offset_; }
  static std::pair<Tensor, float*> fresh(const Shape& shape, const Device& device) {
    return Tensor::fresh(shape, device);
  }
  static Operand operand(const Tensor& t) { return {first(t), t.strides_}; }
  // Strides of t over an output shape it broadcasts to (aligned at the last axis).
  static Operand broadcast_operand(const Tensor& t, const Shape& out) {
    // Leading axes that t lacks, and axes where t has size 1, get stride 0, so the same element is
    // read again across the output. For example, t of shape [3, 1] with strides [1, 1] over output
    // [2, 3, 4] gives strides [0, 1, 0].
    std::vector<std::size_t> strides(out.size(), 0);
    const std::size_t lead = out.size() - t.rank();
    for (std::size_t axis = 0; axis < t.rank(); ++axis) {
      strides[lead + axis] = t.shape_[axis] == 1 ? 0 : t.strides_[axis];
    }
    return {first(t), std::move(strides)};
  }
};

namespace {

// A new tensor of `shape` whose values map_elements writes from the operands.
template <std::size_t N, class F>
Tensor mapped(const Shape& shape, const Device& device, std::array<Operand, N> operands, F f) {
  // fresh leaves the storage uninitialised; map_elements writes every element of a non-empty
  // shape.
  auto [out, values] = TensorAccess::fresh(shape, device);
  map_elements<N>(shape, std::move(operands), values, f);
  return out;
}

template <class F>
Result<Tensor> unary(const Tensor& x, F f) {
  return mapped<1>(x.shape(), x.device(), {TensorAccess::operand(x)}, f);
}

template <class F>
Result<Tensor> same_shape_binary(const Tensor& a, const Tensor& b, const char* operation, F f) {
  TL_TRY(require_same_device(a.device(), b.device(), operation));
  if (a.shape() != b.shape()) {
    return fail(std::string("shape mismatch in ") + operation + ", lhs: " + shape_text(a.shape()) +
                ", rhs: " + shape_text(b.shape()));
  }
  // Both operands keep their own strides, so a transposed view and a contiguous tensor of the same
  // shape combine element by element.
  return mapped<2>(a.shape(), a.device(), {TensorAccess::operand(a), TensorAccess::operand(b)}, f);
}

template <class F>
Result<Tensor> broadcast_binary(const Tensor& a, const Tensor& b, const char* operation, F f) {
  TL_TRY(require_same_device(a.device(), b.device(), operation));
  auto shape = broadcast_shape(a.shape(), b.shape());
  if (!shape) {
    return fail(std::string("shapes ") + shape_text(a.shape()) + " and " + shape_text(b.shape()) +
                " cannot be broadcast together in " + operation);
  }
  return mapped<2>(*shape, a.device(),
                   {TensorAccess::broadcast_operand(a, *shape), TensorAccess::broadcast_operand(b, *shape)}, f);
}

}  // namespace

// An empty shape gives "[]".
std::string shape_text(const Shape& shape) {
  std::string text = "[";
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(shape[axis]);
  }
  return text + "]";
}

Tensor::Tensor(std::shared_ptr<const float> storage, Shape shape, std::vector<std::size_t> strides, std::size_t offset,
               Device device)
    : storage_(std::move(storage)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset),
      device_(std::move(device)) {}

// Uses the aliasing shared_ptr constructor: the control block owns the vector while the pointer
// points at its first value, so the storage lives as long as any view of it.
Tensor Tensor::contiguous_from(std::vector<float> values, Shape shape, const Device& device) {
  auto strides = row_major_strides(shape);
  auto owner = std::make_shared<const std::vector<float>>(std::move(values));
  std::shared_ptr<const float> first(owner, owner->data());
  return Tensor(std::move(first), std::move(shape), std::move(strides), 0, device);
}

std::pair<Tensor, float*> Tensor::fresh(Shape shape, const Device& device) {
  std::size_t count = 1;
  for (std::size_t size : shape) count = checked::alloc_size(count, size);
  // Default-initialised floats: the storage is left as the allocator gives it.
  std::shared_ptr<float[]> owner = std::make_shared_for_overwrite<float[]>(std::max<std::size_t>(count, 1));
  float* values = owner.get();
  // Huge-page advice is given only at or above memory::kParallelTouchBytes bytes.
  if (count * sizeof(float) >= memory::kParallelTouchBytes) memory::advise_huge_pages(values, count * sizeof(float));
  memory::poison_fresh(values, count);
  auto strides = row_major_strides(shape);
  // Converts owner to a pointer to const float while keeping the same control block, so the caller
  // writes through the returned values pointer and the tensor only reads.
  return {
      Tensor(std::shared_ptr<const float>(std::move(owner), values), std::move(shape), std::move(strides), 0, device),
      values};
}

// The shape is checked before the values are taken. Six values fit [2, 3]; six values with [2, 2]
// fail with both counts in the message.
Result<Tensor> Tensor::from_vec(std::vector<float> values, Shape shape, const Device& device) {
  TL_TRY(require_host(device, "creating a tensor"));
  TL_TRY_ASSIGN(const std::size_t count, element_count_of(shape));
  if (count != values.size()) {
    return fail(std::to_string(values.size()) + " values cannot fill a tensor of shape " + shape_text(shape) + " (" +
                std::to_string(count) + " elements)");
  }
  return contiguous_from(std::move(values), std::move(shape), device);
}

Result<Tensor> Tensor::from_slice(std::span<const float> values, Shape shape, const Device& device) {
  return from_vec(std::vector<float>(values.begin(), values.end()), std::move(shape), device);
}

Result<Tensor> Tensor::zeros(Shape shape, const Device& device) {
  TL_TRY(require_host(device, "creating a tensor"));
  TL_TRY_ASSIGN(const std::size_t count, element_count_of(shape));
  return contiguous_from(memory::zeroed_vector<float>(count), std::move(shape), device);
}

// fill is called once, with a span of exactly element_count values. For a zero-size shape the span
// is empty even though one float is allocated.
Result<Tensor> Tensor::generate(Shape shape, const Device& device, FunctionRef<void(std::span<float>)> fill) {
  TL_TRY(require_host(device, "creating a tensor"));
  TL_TRY_ASSIGN(const std::size_t count, element_count_of(shape));
  auto [out, values] = fresh(std::move(shape), device);
  fill(std::span<float>(values, count));
  return out;
}

std::size_t Tensor::dim(std::size_t axis) const {
  // A bad axis is a caller bug, so it throws instead of returning a Result.
  if (axis >= shape_.size()) throw std::logic_error("tensor axis out of range");
  return shape_[axis];
}

Result<std::pair<std::size_t, std::size_t>> Tensor::dims2() const {
  if (rank() != 2) {
    return fail("unexpected rank, expected 2 dimensions, got " + std::to_string(rank()) + " with shape " +
                shape_text(shape_));
  }
  return std::pair{shape_[0], shape_[1]};
}

std::size_t Tensor::element_count() const {
  std::size_t count = 1;
  for (std::size_t size : shape_) count *= size;
  return count;
}

// Walks from the last axis, expecting stride 1, then the product of the sizes to its right; axes
// of size 1 are not checked. For example, [2, 3] with strides [3, 1] passes, while its transpose
// [3, 2] with strides [1, 3] fails at the last axis. offset_ is never looked at.
bool Tensor::is_contiguous() const {
  std::size_t expected = 1;
  for (std::size_t axis = shape_.size(); axis-- > 0;) {
    if (shape_[axis] != 1 && strides_[axis] != expected) return false;
    expected *= shape_[axis];
  }
  return true;
}

Result<Tensor> Tensor::t() const {
  TL_TRY(dims2());
  // Swaps both shape and strides over the same storage and offset, so nothing is copied.
  return Tensor(storage_, {shape_[1], shape_[0]}, {strides_[1], strides_[0]}, offset_, device_);
}

Result<Tensor> Tensor::narrow(std::size_t axis, std::size_t start, std::size_t length) const {
  if (axis >= rank()) {
    return fail("narrow: axis " + std::to_string(axis) + " out of range for shape " + shape_text(shape_));
  }
  // start is checked first, so shape_[axis] - start cannot underflow. With size 5, start 3 fits
  // but length 3 fails, because 3 > 5 - 3.
  if (start > shape_[axis] || length > shape_[axis] - start) {
    return fail("narrow: entries " + std::to_string(start) + " + " + std::to_string(length) +
                " out of range for axis " + std::to_string(axis) + " of shape " + shape_text(shape_));
  }
  Shape shape = shape_;
  shape[axis] = length;
  // An empty view keeps its offset, so it never points past its storage.
  const std::size_t offset = length == 0 ? offset_ : offset_ + start * strides_[axis];
  return Tensor(storage_, std::move(shape), strides_, offset, device_);
}

Result<Tensor> Tensor::reshape(Shape shape) const {
  TL_TRY_ASSIGN(const std::size_t count, element_count_of(shape));
  if (count != element_count()) {
    return fail("cannot reshape " + shape_text(shape_) + " (" + std::to_string(element_count()) + " elements) into " +
                shape_text(shape) + " (" + std::to_string(count) + " elements)");
  }
  // A non-contiguous tensor is copied here. The new row-major strides hold only because base is
  // contiguous, and they start at base's offset.
  TL_TRY_ASSIGN(Tensor base, contiguous());
  auto strides = row_major_strides(shape);
  return Tensor(base.storage_, std::move(shape), std::move(strides), base.offset_, device_);
}

Result<Tensor> Tensor::flatten() const { return reshape({element_count()}); }

Result<Tensor> Tensor::contiguous() const {
  if (is_contiguous()) return *this;
  // The identity map writes a fresh row-major tensor in the view's element order.
  return unary(*this, [](float x) { return x; });
}

Result<Tensor> Tensor::to_device(const Device& device) const {
  TL_TRY(require_host(device, "moving a tensor"));
  // Only the target device is checked, and the same tensor is returned sharing its storage.
  return *this;
}

Result<Tensor> Tensor::cat(std::span<const Tensor> parts, std::size_t axis) {
  if (parts.empty()) return fail("cat of no tensors");
  const Tensor& first = parts.front();
  if (axis >= first.rank()) {
    return fail("cat: axis " + std::to_string(axis) + " out of range for shape " + shape_text(first.shape()));
  }
  Shape shape = first.shape();
  shape[axis] = 0;
  for (const Tensor& part : parts) {
    TL_TRY(require_same_device(first.device(), part.device(), "cat"));
    bool agree = part.rank() == first.rank();
    // Every axis except `axis` must match the first part. The first part is compared with itself,
    // which always agrees.
    for (std::size_t a = 0; agree && a < part.rank(); ++a) agree = a == axis || part.dim(a) == first.dim(a);
    if (!agree) {
      return fail("cat: shapes " + shape_text(first.shape()) + " and " + shape_text(part.shape()) +
                  " differ outside axis " + std::to_string(axis));
    }
    shape[axis] += part.dim(axis);
  }
  // Only the overflow check on the joined shape matters here; the count is not used.
  TL_TRY(element_count_of(shape));
  // Row-major: each part contributes one block of dim(axis) x inner values per outer index.
  std::size_t outer = 1;
  std::size_t inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= shape[a];
  for (std::size_t a = axis + 1; a < shape.size(); ++a) inner *= shape[a];
  // In the output, each outer index owns a block of shape[axis]*inner values, and each part fills
  // a slice of width dim(axis)*inner inside it. For parts [2, 3] and [2, 5] on axis 1: outer 2,
  // inner 1, block 8. The first part goes to o*8+0..2 and the second to o*8+3..7.
  auto [out, values] = fresh(std::move(shape), first.device());
  std::size_t column = 0;  // where the current part starts inside an outer block
  const std::size_t block = out.shape_[axis] * inner;
  for (const Tensor& part : parts) {
    TL_TRY_ASSIGN(Tensor dense, part.contiguous());
    const float* source = TensorAccess::first(dense);
    const std::size_t width = part.dim(axis) * inner;
    // The source is contiguous, so its o-th slice starts at o*width. A part of length 0 along the
    // axis copies nothing.
    for (std::size_t o = 0; o < outer && width > 0; ++o) {
      std::memcpy(values + o * block + column, source + o * width, width * sizeof(float));
    }
    column += width;
  }
  return out;
}

Result<Tensor> Tensor::add(const Tensor& rhs) const {
  return same_shape_binary(*this, rhs, "add", [](float a, float b) { return a + b; });
}
Result<Tensor> Tensor::sub(const Tensor& rhs) const {
  return same_shape_binary(*this, rhs, "sub", [](float a, float b) { return a - b; });
}
Result<Tensor> Tensor::mul(const Tensor& rhs) const {
  return same_shape_binary(*this, rhs, "mul", [](float a, float b) { return a * b; });
}

Result<Tensor> Tensor::broadcast_add(const Tensor& rhs) const {
  return broadcast_binary(*this, rhs, "broadcast_add", [](float a, float b) { return a + b; });
}
Result<Tensor> Tensor::broadcast_sub(const Tensor& rhs) const {
  return broadcast_binary(*this, rhs, "broadcast_sub", [](float a, float b) { return a - b; });
}
Result<Tensor> Tensor::broadcast_mul(const Tensor& rhs) const {
  return broadcast_binary(*this, rhs, "broadcast_mul", [](float a, float b) { return a * b; });
}
Result<Tensor> Tensor::broadcast_div(const Tensor& rhs) const {
  return broadcast_binary(*this, rhs, "broadcast_div", [](float a, float b) { return a / b; });
}

Result<Tensor> Tensor::affine(float factor, float offset) const {
  return unary(*this, [factor, offset](float x) { return x * factor + offset; });
}

Result<Tensor> Tensor::sqr() const {
  return unary(*this, [](float x) { return x * x; });
}

Result<Tensor> Tensor::maximum(float bound) const {
  // x != x holds only for NaN, which is passed through unchanged.
  return unary(*this, [bound](float x) { return x != x ? x : std::max(x, bound); });
}

Result<Tensor> Tensor::minimum(float bound) const {
  return unary(*this, [bound](float x) { return x != x ? x : std::min(x, bound); });
}

// When low > high, every non-NaN element becomes high: it is first raised to at least low, then
// lowered to high.
Result<Tensor> Tensor::clamp(float low, float high) const {
  TL_TRY_ASSIGN(Tensor raised, maximum(low));
  return raised.minimum(high);
}

Result<Tensor> Tensor::lt(const Tensor& rhs) const {
  return same_shape_binary(*this, rhs, "lt", [](float a, float b) { return a < b ? 1.0f : 0.0f; });
}

// The mask is compared with 0.0f, so a NaN mask value picks on_true.
Result<Tensor> Tensor::where_cond(const Tensor& on_true, const Tensor& on_false) const {
  TL_TRY(require_same_device(device_, on_true.device(), "where_cond"));
  TL_TRY(require_same_device(device_, on_false.device(), "where_cond"));
  if (on_true.shape() != shape_ || on_false.shape() != shape_) {
    return fail("shape mismatch in where_cond, mask: " + shape_text(shape_) +
                ", on_true: " + shape_text(on_true.shape()) + ", on_false: " + shape_text(on_false.shape()));
  }
  return mapped<3>(shape_, device_,
                   {TensorAccess::operand(*this), TensorAccess::operand(on_true), TensorAccess::operand(on_false)},
                   [](float mask, float yes, float no) { return mask != 0.0f ? yes : no; });
}

Result<Tensor> Tensor::sum_keepdim(std::size_t axis) const {
  if (axis >= rank()) {
    return fail("sum_keepdim: axis " + std::to_string(axis) + " out of range for shape " + shape_text(shape_));
  }
  // After the contiguous copy, element (o, k, i) of the axis split lies at (o*length + k)*inner +
  // i. For shape [2, 3, 4] on axis 1, outer is 2, length 3 and inner 4, and the result has shape
  // [2, 1, 4].
  TL_TRY_ASSIGN(Tensor dense, contiguous());
  const float* x = TensorAccess::first(dense);
  std::size_t outer = 1;
  std::size_t inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= shape_[a];
  for (std::size_t a = axis + 1; a < rank(); ++a) inner *= shape_[a];
  const std::size_t length = shape_[axis];
  Shape shape = shape_;
  shape[axis] = 1;
  auto [result, out] = fresh(std::move(shape), device_);
  // Sums one chunk [k0, k1) of the axis for outer index o into acc (inner values), in index order.
  auto accumulate = [&](std::size_t o, std::size_t k0, std::size_t k1, double* acc) {
    for (std::size_t k = k0; k < k1; ++k) {
      const float* row = x + (o * length + k) * inner;
      for (std::size_t i = 0; i < inner; ++i) acc[i] += static_cast<double>(row[i]);
    }
  };
  // For a short axis, each output row of inner values is summed over the whole axis in index order
  // by one task. The grain aims at kElementGrain inputs per task: length*inner = 1000 gives grain
  // 32.
  if (length <= kReduceChunk) {
    const std::size_t grain = std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, length * inner));
    parallel::for_ranges(outer, grain, [&](std::size_t begin, std::size_t end) {
      std::vector<double> acc(inner);
      for (std::size_t o = begin; o < end; ++o) {
        // acc is reused across the outer indices of a task, so it is reset for each one. A length
        // of 0 leaves zeros.
        std::fill(acc.begin(), acc.end(), 0.0);
        accumulate(o, 0, length, acc.data());
        for (std::size_t i = 0; i < inner; ++i) out[o * inner + i] = static_cast<float>(acc[i]);
      }
    });
  } else {
    // Fixed chunks of the axis, each summed on its own, then added in chunk order.
    const std::vector<parallel::Range> pieces = parallel::chunks(length, kReduceChunk);
    std::vector<double> partial(checked::alloc_size(outer * pieces.size(), inner), 0.0);
    parallel::for_each_index(outer * pieces.size(), [&](std::size_t task) {
      const std::size_t o = task / pieces.size();
      const parallel::Range piece = pieces[task % pieces.size()];
      accumulate(o, piece.begin, piece.end, partial.data() + task * inner);
    });
    for (std::size_t o = 0; o < outer; ++o) {
      for (std::size_t i = 0; i < inner; ++i) {
        double sum = 0.0;
        // The slot for outer o and chunk p starts at (o*P + p)*inner, where P is pieces.size().
        for (std::size_t p = 0; p < pieces.size(); ++p) sum += partial[(o * pieces.size() + p) * inner + i];
        out[o * inner + i] = static_cast<float>(sum);
      }
    }
  }
  return result;
}

Result<std::vector<float>> Tensor::to_vec() const {
  TL_TRY(require_host(device_, "copying a tensor to the host"));
  // A contiguous tensor is copied straight from storage. Otherwise, map_elements gathers the
  // elements in row-major order directly into the vector.
  if (is_contiguous()) {
    const float* first = TensorAccess::first(*this);
    return std::vector<float>(first, first + element_count());
  }
  std::vector<float> out(element_count());
  map_elements<1>(shape_, {TensorAccess::operand(*this)}, out.data(), [](float x) { return x; });
  return out;
}

Result<std::span<const float>> Tensor::host_values() const {
  TL_TRY(require_host(device_, "reading a tensor in place"));
  if (!is_contiguous()) return fail("reading a tensor in place: shape " + shape_text(shape_) + " is not contiguous");
  // The span points into the shared storage without a copy, starting at the offset.
  return std::span<const float>(TensorAccess::first(*this), element_count());
}

}  // namespace tessaloom_core::tensor
