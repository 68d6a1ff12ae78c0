// Argument conversions: file paths, counts, texts and lists of texts.
#include "lib/convert.h"

#include <cstring>

namespace brindle::py {

std::string not_instance_message(PyObject* obj, const char* expected) {
  std::string text;
  if (obj == Py_None) {
    text += "'None' is not an instance of '";
  } else {
    text += '\'';
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      text += "<failed to extract type name>";
    } else {
      text += utf8;
    }
    text += "' object is not an instance of '";
  }
  text += expected;
  text += '\'';
  return text;
}

bool raise_not_instance(PyObject* obj, const char* expected) {
  PyErr_SetString(PyExc_TypeError, not_instance_message(obj, expected).c_str());
  return false;
}

bool note_parameter(const char* param) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
    Ref done = note ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : Ref();
    if (!done) PyErr_Clear();  // keep the original exception when the note cannot be added
  }
  PyErr_Restore(type, value, traceback);
  return false;
}

bool convert_path(PyObject* obj, std::string& out) {
  Ref fs = Ref::steal(PyOS_FSPath(obj));
  if (!fs) return false;
  if (!PyUnicode_Check(fs.get())) return raise_not_instance(fs.get(), "str");
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return false;
  if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
    // The system would silently open a shorter path.
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_thread_count(PyObject* obj, std::uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_optional_signed(PyObject* obj, std::optional<std::int64_t>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return raise_not_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_optional_text(PyObject* obj, std::optional<std::string>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!convert_text(obj, text)) return false;
  out = std::move(text);
  return true;
}

namespace {

// True for objects that pass the sequence check or are instances of collections.abc.Sequence.
int is_sequence(PyObject* obj) {
  if (PySequence_Check(obj)) return 1;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) return -1;
  return PyObject_IsInstance(obj, sequence.get());
}

}  // namespace

namespace {

// A sequence (not a str) converted item by item with `convert_item` into `out`; `what` names
// the items for the refusal of a str.
template <class T, class Convert>
bool convert_list(PyObject* obj, std::vector<T>& out, Convert convert_item, const char* what) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "a str cannot be taken as a list of texts; pass a list of %s", what);
    return false;
  }
  int seq = is_sequence(obj);
  if (seq < 0) return false;
  if (seq == 0) return raise_not_instance(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  out.clear();
  // Nothing is reserved for the length the sequence declares: the list grows as items are read,
  // so a bad item fails before memory is spent on the items a length only promises.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    T value;
    if (!convert_item(item.get(), value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

}  // namespace

bool convert_optional_text_list(PyObject* obj, std::vector<std::optional<std::string>>& out) {
  return convert_list(obj, out, convert_optional_text, "str or None");
}

bool convert_text_list(PyObject* obj, std::vector<std::string>& out) {
  return convert_list(obj, out, convert_text, "str");
}

}  // namespace brindle::py
