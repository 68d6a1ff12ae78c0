// _read_only: a view that NumPy cannot make writeable again, for the package's read-only Streams.
#include "lib/binding.h"
#include "lib/entries.h"
#include "lib/owned_array.h"

namespace brindle::py {
namespace {

constexpr const char* read_only_params[] = {"array"};
constexpr Signature read_only_signature{"_read_only", read_only_params, 1};

}  // namespace

PyObject* read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(read_only_signature, args, nargs, kwnames, slots)) return nullptr;
  return read_only_over(slots[0]);
}

}  // namespace brindle::py
