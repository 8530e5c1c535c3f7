// The module `_tessaloom`: made once per process, refused in a second interpreter. Initialisation
// adds the directly defined functions in their fixed order, then runs each binding group's
// registration in its fixed order; every registration appends to __all__ before setting the
// attribute, so __all__ lists the functions in registration order. Nothing is computed at import.
#include <cstdint>

#include "bindings/batch/batch.hpp"
#include "bindings/cluster/cluster.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/python.hpp"
#include "bindings/de/de.hpp"
#include "bindings/diffusion/diffusion.hpp"
#include "bindings/embedding/embedding.hpp"
#include "bindings/io/io.hpp"
#include "bindings/layout/layout.hpp"
#include "bindings/metrics/metrics.hpp"
#include "bindings/paga/paga.hpp"
#include "bindings/parametric/parametric.hpp"
#include "bindings/pca/pca.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "bindings/qc/qc.hpp"
#include "bindings/raster/raster.hpp"
#include "bindings/sampling/sampling.hpp"
#include "bindings/scoring/scoring.hpp"
#include "core/tensor/device.hpp"

namespace _tessaloom {

namespace {

// gpu_available(): probes with the interpreter lock held, and releases the device at once.
PyObject* gpu_available(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const bool available = tessaloom_core::device::metal_device().has_value();
    return PyBool_FromLong(available ? 1 : 0);
  });
}

PyMethodDef gpu_available_method{"gpu_available", gpu_available, METH_NOARGS, "gpu_available()\n--\n\n"};

void add_gpu_available(PyObject* module) {
  PyRef module_name = PyRef::steal(check(PyModule_GetNameObject(module)));
  PyRef function = PyRef::steal(check(PyCFunction_NewEx(&gpu_available_method, module, module_name.get())));
  add_object(module, "gpu_available", function.get());
}

// The module initialisation body: the functions it adds itself, in their fixed order, then the
// registration step of each binding group in the groups' fixed order. The first failure aborts.
void initialise(PyObject* module) {
  add_gpu_available(module);
  const FunctionDef direct[] = {
      cluster::leiden_def(),
      cluster::louvain_def(),
      cluster::modularity_def(),
      preprocess::normalize_total_def(),
      preprocess::log1p_def(),
      preprocess::filter_cells_def(),
      preprocess::filter_genes_def(),
      preprocess::scale_def(),
      preprocess::highly_variable_genes_def(),
      pca::pca_def(),
      preprocess::filter_cells_mask_def(),
      preprocess::filter_genes_mask_def(),
      preprocess::normalize_total_inplace_def(),
      preprocess::log1p_inplace_def(),
      preprocess::scale_dense_def(),
      pca::pca_dense_def(),
      embedding::umap_parallel_def(),
      embedding::umap_metal_def(),
      preprocess::column_nnz_def(),
      preprocess::hvg_partial_sums_def(),
      preprocess::highly_variable_genes_from_sums_def(),
      preprocess::scale_dense_with_def(),
      pca::gram_dense_def(),
      pca::pca_from_scatter_def(),
      pca::project_dense_def(),
      io::read_csr_entries_def(),
  };
  for (const FunctionDef& def : direct) add_function(module, def);

  using RegisterGroup = void (*)(PyObject*);
  const RegisterGroup groups[] = {
      embedding::register_group,
      raster::register_group,
      de::register_group,
      diffusion::register_group,
      metrics::register_group,
      parametric::register_group,
      paga::register_group,
      qc::register_group,
      sampling::register_group,
      batch::register_group,
      scoring::register_group,
      layout::register_group,
  };
  for (RegisterGroup register_group : groups) register_group(module);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessaloom",
    "",
    0,  // no per-module state; m_size 0 makes every import call PyInit, so other interpreters are seen
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;       // made once, kept for the process
std::int64_t first_interpreter = -1;  // the interpreter that made it

PyObject* create_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) throw PyErrorAlreadySet{};
  if (first_interpreter == -1) {
    first_interpreter = interpreter;
  } else if (interpreter != first_interpreter) {
    throw PyErr(PyExc_ImportError, "tessaloom._tessaloom does not support sub-interpreters: it was already "
                                   "imported by another interpreter of this process");
  }
  if (the_module != nullptr) {
    Py_INCREF(the_module);
    return the_module;
  }
  PyRef module = PyRef::steal(check(PyModule_Create(&module_def)));
  initialise(module.get());
  the_module = module.release();
  Py_INCREF(the_module);
  return the_module;
}

}  // namespace

}  // namespace _tessaloom

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tessaloom() {
  return _tessaloom::guarded([] { return _tessaloom::create_module(); });
}
