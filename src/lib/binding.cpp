// Argument binding with the interpreter's own wording for its TypeErrors.
#include "lib/binding.h"

#include <string>
#include <vector>

namespace brindle::py {

// Positional arguments fill the leading slots, keywords are then matched by name against every
// parameter, and last the required ones are checked. Slots are indexed by parameter number without
// a bounds check, so the span needs an entry for each of sig.params. A failure part way leaves the
// slots already filled as they are.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
  const auto n_params = static_cast<Py_ssize_t>(sig.params.size());
  if (nargs > n_params) {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", sig.name,
                 static_cast<Py_ssize_t>(sig.required), n_params, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // A null slot means "not given" to both the duplicate test and the missing test below, so old
  // contents must be cleared first.
  for (auto& slot : slots) slot = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

  const Py_ssize_t n_kw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < n_kw; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    if (name == nullptr) return false;
    Py_ssize_t found = -1;
    for (Py_ssize_t p = 0; p < n_params; ++p) {
      if (PyUnicode_CompareWithASCIIString(name, sig.params[p]) == 0) {
        found = p;
        break;
      }
    }
    if (PyErr_Occurred()) return false;
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, name);
      return false;
    }
    if (slots[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, sig.params[found]);
      return false;
    }
    // Keyword values follow the positional ones in args: with nargs 2, the first keyword's value
    // is args[2].
    slots[found] = args[nargs + k];
  }

  std::vector<const char*> missing;
  for (std::size_t p = 0; p < sig.required; ++p)
    if (slots[p] == nullptr) missing.push_back(sig.params[p]);
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Two names read 'a' and 'b'; three read 'a', 'b', and 'c'.
      if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      list += '\'';
      list += missing[i];
      list += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", sig.name, missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
  }
  return true;
}

}  // namespace brindle::py
