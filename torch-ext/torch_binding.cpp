// Module entry and operator registration. Loading the library registers both
// operators in the namespace named by QUIRL_MODULE_NAME; the Python module itself is empty.
#include <Python.h>
#include <torch/library.h>
#include <torch/types.h>

#include "quirl_mla/quirl_mla_api.h"

#if defined(QUIRL_EMULATION)
#define QUIRL_DISPATCH_KEY torch::kCPU
#else
#define QUIRL_DISPATCH_KEY torch::kCUDA
#endif

#define QUIRL_STRINGIFY_(x) #x
#define QUIRL_STRINGIFY(x) QUIRL_STRINGIFY_(x)
#define QUIRL_CONCAT_(a, b) a##b
#define QUIRL_CONCAT(a, b) QUIRL_CONCAT_(a, b)
#define QUIRL_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)

QUIRL_TORCH_LIBRARY(QUIRL_MODULE_NAME, m) {
    m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
    m.impl("get_mla_metadata", QUIRL_DISPATCH_KEY, &get_mla_metadata);
}

static struct PyModuleDef quirl_module = {
    PyModuleDef_HEAD_INIT, QUIRL_STRINGIFY(QUIRL_MODULE_NAME), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

extern "C" PyMODINIT_FUNC QUIRL_CONCAT(PyInit_, QUIRL_MODULE_NAME)(void) { return PyModule_Create2(&quirl_module, 3); }
