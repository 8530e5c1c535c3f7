/*
 * Implements the borrow registry, shared through a capsule on the numpy module. The first caller
 * builds a process-lifetime Registry and publishes a versioned function table; later callers,
 * including other modules, reuse whichever table is already there. Borrow::acquire asks the table
 * for a token, turns its negative status codes into ValueErrors, and keeps an array reference
 * alongside the token. Regions are keyed by the object that owns the memory. A request is refused
 * when its byte range overlaps a held range and either side writes.
 */
#include "bindings/common/borrow.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "bindings/common/errors.hpp"

namespace _tessaloom {

namespace {

constexpr const char* kCapsuleName = "tessaloom.borrow_registry";
constexpr const char* kAttribute = "_TESSALOOM_BORROW_REGISTRY";
// A table found on numpy with a lower version is refused; an equal or higher version is used as
// is.
constexpr std::uint64_t kProtocolVersion = 1;

// Status codes of the protocol.
constexpr int kAcquired = 0;
constexpr int kAlreadyBorrowed = -1;
constexpr int kNotWriteable = -2;

// The protocol: a versioned table of functions over an opaque state. acquire returns a token > 0
// or one of the negative status codes; release takes the token back.
struct BorrowApi {
  std::uint64_t version;
  void* state;
  std::int64_t (*acquire)(void* state, PyArrayObject* array, int write);
  void (*release)(void* state, std::int64_t token);
};

struct Region {
  std::int64_t token;
  std::uintptr_t begin;  // byte range the view spans, [begin, end)
  std::uintptr_t end;
  bool write;
};

// by_base lists the held regions of each owning object; base_of_token lets release find that list
// from the token alone.
struct Registry {
  std::map<PyObject*, std::vector<Region>> by_base;
  std::map<std::int64_t, PyObject*> base_of_token;
  // Tokens start at 1, so every granted token is positive and 0 stays free for an empty Borrow.
  std::int64_t next_token = 1;
};

// The object that owns the memory: the last array in the chain of bases, or the non-array
// object at its end.
PyObject* owning_base(PyArrayObject* array) {
  // Follows PyArray_BASE through views of views, so a slice of a slice of `a` resolves to `a`. A
  // base that is not an array ends the walk and is returned itself.
  PyObject* current = reinterpret_cast<PyObject*>(array);
  while (PyArray_Check(current)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr) break;
    current = base;
  }
  return current;
}

// Bytes spanned by the view, from its lowest to one past its highest element.
void byte_range(PyArrayObject* array, std::uintptr_t& begin, std::uintptr_t& end) {
  const auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
  std::intptr_t low = 0;
  std::intptr_t high = 0;
  const int ndim = PyArray_NDIM(array);
  for (int d = 0; d < ndim; ++d) {
    const npy_intp extent = PyArray_DIM(array, d);
    // Any zero extent means the view has no elements, so the range collapses to the data pointer.
    if (extent == 0) {
      begin = end = start;
      return;
    }
    // Negative strides extend the range downward. Example: 4 float32 with stride -4 gives reach
    // -12, so begin = start-12 and end = start+0+4.
    const std::intptr_t reach = static_cast<std::intptr_t>(extent - 1) * PyArray_STRIDE(array, d);
    if (reach < 0) low += reach;
    else high += reach;
  }
  begin = start + static_cast<std::uintptr_t>(low);
  end = start + static_cast<std::uintptr_t>(high) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
}

std::int64_t registry_acquire(void* state, PyArrayObject* array, int write) {
  auto& registry = *static_cast<Registry*>(state);
  // A write request on a read-only array is refused before any range or registry work.
  if (write && !PyArray_ISWRITEABLE(array)) return kNotWriteable;
  Region region{0, 0, 0, write != 0};
  byte_range(array, region.begin, region.end);
  PyObject* base = owning_base(array);
  // A base seen for the first time gets an empty list created here.
  auto& regions = registry.by_base[base];
  const bool empty = region.begin == region.end;
  for (const Region& held : regions) {
    // Ranges are half-open, so [0,8) and [8,16) do not overlap. Empty views overlap nothing, and
    // two overlapping reads are both granted.
    const bool overlap = !empty && held.begin < region.end && region.begin < held.end;
    if (overlap && (held.write || region.write)) return kAlreadyBorrowed;
  }
  region.token = registry.next_token++;
  regions.push_back(region);
  registry.base_of_token[region.token] = base;
  return region.token;
}

void registry_release(void* state, std::int64_t token) {
  auto& registry = *static_cast<Registry*>(state);
  auto found = registry.base_of_token.find(token);
  // A token that is not in the map, for example one already released, is ignored.
  if (found == registry.base_of_token.end()) return;
  auto& regions = registry.by_base[found->second];
  std::erase_if(regions, [token](const Region& r) { return r.token == token; });
  // The base's entry is dropped once its last region is gone, so by_base holds only bases with
  // live borrows.
  if (regions.empty()) registry.by_base.erase(found->second);
  registry.base_of_token.erase(found);
}

// The shared table, made and stored on the numpy module on first use.
BorrowApi* shared_api() {
  // After the first lookup, the table pointer is cached here and numpy is not consulted again.
  static BorrowApi* api = nullptr;
  if (api != nullptr) return api;
  ensure_numpy();
  PyRef numpy = PyRef::steal(check(PyImport_ImportModule("numpy")));
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(numpy.get(), kAttribute));
  if (capsule) {
    auto* existing = static_cast<BorrowApi*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
    // PyCapsule_GetPointer has already set a Python error when the name does not match.
    if (existing == nullptr) throw PyErrorAlreadySet{};
    if (existing->version < kProtocolVersion) throw PyErr(PyExc_RuntimeError, "incompatible borrow registry on numpy");
    api = existing;
    return api;
  }
  // Clears the error left by the failed attribute lookup before publishing this module's own
  // table.
  PyErr_Clear();
  // Lives for the process, like numpy's module that holds it.
  static Registry registry;
  static BorrowApi own{kProtocolVersion, &registry, &registry_acquire, &registry_release};
  capsule = PyRef::steal(check(PyCapsule_New(&own, kCapsuleName, nullptr)));
  if (PyObject_SetAttrString(numpy.get(), kAttribute, capsule.get()) < 0) throw PyErrorAlreadySet{};
  api = &own;
  return api;
}

}  // namespace

// The moved-from guard is left with a null array, so its destructor releases nothing.
Borrow::Borrow(Borrow&& other) noexcept
    : array_(std::exchange(other.array_, nullptr)), token_(std::exchange(other.token_, 0)), mode_(other.mode_) {}

Borrow& Borrow::operator=(Borrow&& other) noexcept {
  if (this != &other) {
    // The guard's own borrow is given back first, so overwriting a guard never leaks a token.
    release();
    array_ = std::exchange(other.array_, nullptr);
    token_ = std::exchange(other.token_, 0);
    mode_ = other.mode_;
  }
  return *this;
}

Borrow Borrow::acquire(PyArrayObject* array, BorrowMode mode, std::string_view name) {
  BorrowApi* api = shared_api();
  const std::int64_t token = api->acquire(api->state, array, mode == BorrowMode::Write ? 1 : 0);
  // Only the two known status codes are mapped to errors; any other value is kept as the token.
  if (token == kAlreadyBorrowed || token == kNotWriteable) {
    const char* reason =
        token == kAlreadyBorrowed ? "The given array is already borrowed" : "The given array is not writeable";
    throw PyErr::value_error(std::string(name) + ": " + reason);
  }
  Borrow borrow;
  // The reference is taken only after the registry grants the borrow, so a thrown error leaves
  // nothing to undo.
  Py_INCREF(array);
  borrow.array_ = array;
  borrow.token_ = token;
  borrow.mode_ = mode;
  return borrow;
}

void Borrow::release() {
  // A null array means never acquired, moved from or already released, which makes release safe to
  // call twice.
  if (array_ == nullptr) return;
  BorrowApi* api = shared_api();
  api->release(api->state, token_);
  Py_DECREF(array_);
  array_ = nullptr;
  token_ = 0;
}

}  // namespace _tessaloom
