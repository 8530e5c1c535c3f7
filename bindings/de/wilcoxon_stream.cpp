// WilcoxonStream: the streamed Wilcoxon test as a Python class confined to its creating thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/native_class.hpp"
#include "bindings/de/comparison_to_py.hpp"
#include "bindings/de/de.hpp"
#include "core/markers/wilcoxon.hpp"

namespace _tessaloom::de {

namespace markers = tessaloom_core::markers;
using Stream = markers::StreamedWilcoxon;

namespace {

// It is a template argument of the method and getter wrappers below, which is why it is a
// constexpr character array at namespace scope rather than a local string.
constexpr char kNativeName[] = "_tessaloom::de::WilcoxonStream";

// The constructor's arguments; kNew binds each field to one named Python parameter.
struct NewArguments {
  std::vector<std::uint64_t> columns;
  std::uint64_t n_genes_total = 0;
  std::uint64_t n_groups = 0;
};

constexpr auto kNew = function_signature<NewArguments>("WilcoxonStream", parameter("columns", &NewArguments::columns),
                                                       parameter("n_genes_total", &NewArguments::n_genes_total),
                                                       parameter("n_groups", &NewArguments::n_groups));

// unwrap raises any failure that Stream::create reports, so a bad combination of columns, gene
// total and group count raises from the constructor and no stream object is built.
Stream make_stream(NewArguments& a) { return unwrap(Stream::create(a.columns, a.n_genes_total, a.n_groups)); }

struct PushArguments {
  CsrArguments csr;
  PyObject* labels = nullptr;
};

constexpr auto kPush = function_signature<PushArguments>("push", csr_parameters(&PushArguments::csr),
                                                         parameter("labels", &PushArguments::labels));

// Both conversions read Python objects and so run with the interpreter lock held; the lock is
// released only for the stream's own push. A failed push raises, and a successful one returns
// None.
PyObject* push(Stream& stream, PushArguments& a) {
  const tessaloom_core::sparse::CsrMatrix block = csr_from_py(a.csr);
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.labels, "labels");
  unwrap(without_gil([&] { return stream.push(block, labels); }));
  Py_RETURN_NONE;
}

struct FinishArguments {
  std::optional<std::uint32_t> reference;
  bool tie_correct = false;
};

constexpr auto kFinish =
    function_signature<FinishArguments>("finish", parameter("reference", &FinishArguments::reference),
                                        parameter("tie_correct", &FinishArguments::tie_correct));

// The lock is released for the whole finish computation. The result is converted with
// comparison_to_py only after unwrap, once the lock is held again. An absent reference reaches
// finish as an empty optional.
PyObject* finish(Stream& stream, FinishArguments& a) {
  auto result = without_gil([&] { return stream.finish(a.reference, a.tie_correct); });
  return comparison_to_py(unwrap(std::move(result)));
}

// check raises if PyLong_FromUnsignedLongLong fails, so the getter does not return null without an
// exception set.
PyObject* n_cells(Stream& stream) { return check(PyLong_FromUnsignedLongLong(stream.n_cells())); }

}  // namespace

PyTypeObject* wilcoxon_stream_type() {
  using Class = NativeClass<Stream>;
  // The docstring is the constructor's signature text followed by "\n--\n\n", the marker Python
  // uses to split a text signature from the rest of a docstring. The single property has a null
  // setter, so n_cells is read-only.
  Class::Spec spec{
      "tessaloom._tessaloom.WilcoxonStream",
      kNativeName,
      kNew.text() + "\n--\n\n",
      &native_new<Stream, kNew, make_stream>,
      {native_method_def<Stream, kNativeName, kPush, push>(),
       native_method_def<Stream, kNativeName, kFinish, finish>()},
      {PyGetSetDef{"n_cells", &native_getter<Stream, kNativeName, n_cells>, nullptr, nullptr, nullptr}},
  };
  return Class::type(spec);
}

}  // namespace _tessaloom::de
