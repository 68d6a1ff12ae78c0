// The module definition: multi-phase initialisation, attributes, functions and docstrings.
#include "lib/call_frame.h"
#include "lib/entries.h"
#include "lib/python.h"

namespace brindle::py {
namespace {

// Describes the brindle_native extension module and fills it on import. PyInit_brindle_native only
// hands back the definition; the interpreter then creates the module and runs exec_module, which
// adds two constants and the public functions. Both kinds end in add_attribute, which sets the
// attribute and records its name in __all__, while _read_only is added directly and stays out of
// that list. Function objects keep pointers to the PyMethodDef records, so these have static
// lifetime. The cast goes through void (*)(void), the generic function type, because the entries
// take more arguments than a PyCFunction.
template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

// These flags make the interpreter call an entry with (module, args, nargs, kwnames). They must
// agree with the real parameters of the entries, since as_cfunction removes the type information
// the compiler would need to notice a mismatch.
constexpr int fastcall_keywords = METH_FASTCALL | METH_KEYWORDS;

// CPython splits the docstring at the "--" line followed by a blank one: the part before becomes
// __text_signature__, which inspect.signature reads, and the rest becomes __doc__. The defaults in
// it are only text. The real ones are set in the entry function, here n_threads = 1 and an empty
// max_crystals, so both places must change together.
PyMethodDef index_chunks_def = {
    "index_chunks", as_cfunction(&guarded_entry<&index_chunks>), fastcall_keywords,
    "index_chunks(path, n_threads=1, max_crystals=None)\n"
    "--\n"
    "\n"
    "Index the chunks of a stream: an ``(n, 4)`` int64 array of\n"
    "``(start, end, n_crystals, n_obs_upper)`` in file order. With\n"
    "``max_crystals``, stop after the chunk that brings the total to at least\n"
    "that many crystals (serial)."};

// Its `chunks` argument has the layout index_chunks returns, so a change to those four columns
// affects both functions.
PyMethodDef parse_chunks_def = {
    "parse_chunks", as_cfunction(&guarded_entry<&parse_chunks>), fastcall_keywords,
    "parse_chunks(path, chunks, panel_names, n_threads=1)\n"
    "--\n"
    "\n"
    "Parse chunk rows (from ``index_chunks``, file order) into columns.\n"
    "\n"
    "Returns ``(columns, filenames, events, report)``: columns is a dict of\n"
    "numpy arrays named as in ``_allocate_tensors``; report maps each exclusion\n"
    "reason that occurred to ``(count, first_byte_offset)``."};

// The keys listed under `more` are the ones details_dict writes, so a key added or renamed there
// needs the same change here. The bit values add up: an image_given of 9 means that energy (1) and
// serial (8) were given, and a crystal_given of 24 means lattice type (8) and centering (16).
PyMethodDef read_chunks_def = {
    "read_chunks", as_cfunction(&guarded_entry<&read_chunks>), fastcall_keywords,
    "read_chunks(path, chunks, panel_names, n_threads=1, layout=False, peaks=False, keys=False, "
    "learn_panels=False)\n"
    "--\n"
    "\n"
    "``parse_chunks`` with more of the file: returns ``(columns, filenames,\n"
    "events, report, more)``, the first four as ``parse_chunks`` gives them\n"
    "except that the report also counts ``chunk_unterminated`` (a chunk\n"
    "without its end line, at its first byte), ``text_not_utf8`` (a file\n"
    "name or event line that is not UTF-8) and, with peaks, ``peak_line``\n"
    "(a peak line left out).\n"
    "\n"
    "``more`` is a dict. Always: per image ``serial`` (int64), ``hit`` (int8,\n"
    "-1 where not given), ``indexed_by`` (str or None) and ``image_given``\n"
    "(uint8 bits: energy 1, camera length 2, peak count 4, serial 8,\n"
    "indexer 16); per crystal ``det_shift`` ((n, 2) float32, mm),\n"
    "``lattice_type``, ``centering``, ``unique_axis`` (str or None) and\n"
    "``crystal_given`` (uint8 bits: profile radius 1, resolution 2, shift 4,\n"
    "lattice type 8, centering 16, unique axis 32); ``unknown_panels``, each\n"
    "panel name of a kept reflection line that ``panel_names`` lacks, with\n"
    "``(count, first_byte_offset)``. With ``layout=True``: ``image_start``\n"
    "(int64, where each image's text begins) and ``crystal_block`` ((n, 2)\n"
    "int64, each crystal's begin line through its end line). With\n"
    "``peaks=True``: ``peaks``, a dict of ``fs``, ``ss``, ``inverse_d``,\n"
    "``intensity`` (float32, as written), ``panel_id`` (int16) and\n"
    "``image_id`` (int32). With ``keys=True``: ``image_keys`` and\n"
    "``crystal_keys``, each a dict of ``names`` and, per key line, ``row``,\n"
    "``key`` (into names), ``value_end`` (int64) and ``bytes``, the values'\n"
    "UTF-8 text one after another. With ``learn_panels=True``, a panel name\n"
    "that ``panel_names`` lacks is not unknown but learnt: ``learned_panels``\n"
    "lists the names learnt, whose ids follow those of ``panel_names`` (the\n"
    "names that kept reflections give, in the order they first do, then the\n"
    "names that only peak lines give)."};

PyMethodDef write_stream_def = {
    "write_stream", as_cfunction(&guarded_entry<&write_stream>), fastcall_keywords,
    "write_stream(path, arrays, filenames, events, panel_names, lattice_type, centering, unique_axis, "
    "header, n_threads=1, images_per_batch=1024)\n"
    "--\n"
    "\n"
    "Write a ``.stream`` file: ``header`` verbatim, then one chunk per image.\n"
    "\n"
    "``arrays`` holds the observation (sorted by crystal), crystal and image\n"
    "columns under their ``_allocate_tensors`` names; ``panel_names`` covers\n"
    "every ``panel_id``; unit-cell fields that are ``None`` are omitted."};

// In the signatures, `details` stands before n_threads, so n_threads is the eleventh argument here
// but the tenth in write_stream. A positional call cannot be moved from one function to the other
// unchanged.
PyMethodDef write_chunks_def = {
    "write_chunks", as_cfunction(&guarded_entry<&write_chunks>), fastcall_keywords,
    "write_chunks(path, arrays, filenames, events, panel_names, lattice_type, centering, unique_axis, "
    "header, details, n_threads=1, images_per_batch=1024, line_end=None)\n"
    "--\n"
    "\n"
    "``write_stream`` with what the file said beyond the columns: ``details``\n"
    "is a dict such as ``read_chunks`` gives (``serial``, ``hit``,\n"
    "``image_given``, ``indexed_by``, ``det_shift``, ``crystal_given``,\n"
    "``lattice_type``, ``centering``, ``unique_axis``, and ``peaks`` when\n"
    "the peak lists are to be written). Each image and crystal gets its own\n"
    "values; a line whose value was not given is left out, and so are the\n"
    "lines that neither the columns nor the details hold. ``line_end``\n"
    "(``\"\\n\"`` or ``\"\\r\\n\"``) ends every line of the chunks; by default the\n"
    "header's first line's end does."};

// The bare * in the signature marks n_corr and what follows as keyword-only. As an example of the
// row layout, offsets of [0, 3, 5] describe two crystals: rows 0 to 2 belong to crystal 0 and rows
// 3 and 4 to crystal 1, so N crystals need N + 1 offsets.
PyMethodDef resolve_settings_def = {
    "resolve_settings", as_cfunction(&guarded_entry<&resolve_settings>), fastcall_keywords,
    "resolve_settings(offsets, ids, values, product, *, n_corr=1000, min_common=4, iterations=6, seed=0, "
    "start=None, n_threads=None)\n"
    "--\n"
    "\n"
    "Choose each crystal's setting of an indexing ambiguity by correlating the\n"
    "crystals with each other (Brehm & Diederichs 2014).\n"
    "\n"
    "Crystal i's rows are ``offsets[i]:offsets[i+1]`` (int64); ``ids`` (int32,\n"
    "``(S, M)``) numbers each row's reflection in each of the S settings\n"
    "(setting 0 as indexed), distinct within one crystal and setting;\n"
    "``values`` (float64, ``(M,)``) are the rows' intensities; ``product``\n"
    "(int32, ``(S, S)``): crystal i in setting s against j in setting t\n"
    "correlates as i in setting ``product[t, s]`` against j as indexed. Each\n"
    "crystal is correlated with ``n_corr`` others chosen from ``seed`` (all\n"
    "others when ``n_corr >= N - 1``), by the Pearson correlation over at least\n"
    "``min_common`` common reflections (0 when one side's values are all\n"
    "equal). Then ``iterations`` sweeps in crystal order from ``start`` (or all\n"
    "0) move each crystal to its best-scoring setting when that scores higher\n"
    "than its own. Returns a dict: ``assignments`` (int32, ``(N,)``), ``f`` and\n"
    "``g`` (float64, ``(iterations, N)``, the score of the crystal's setting and\n"
    "the best of the others, NaN where a crystal was skipped), ``changed``\n"
    "(int64, moves per sweep) and ``kept`` (int32, ``(N, S)``, partners kept\n"
    "per setting). ``n_threads`` defaults to the cores this process may use;\n"
    "the result does not depend on it."};

PyMethodDef read_only_def = {
    "_read_only", as_cfunction(&guarded_entry<&read_only>), fastcall_keywords,
    "_read_only(array)\n"
    "--\n"
    "\n"
    "A read-only view of ``array`` over the same memory, which NumPy cannot\n"
    "make writeable again: its base is an owner object that holds ``array``\n"
    "and offers no buffer. For the package's Streams read from files; not part\n"
    "of ``__all__``."};

// Adds value as module attribute `name` and appends the name to __all__ (created when absent).
// Consumes the reference to value.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  // A null value means that the call which made it failed and set an exception. Checking here lets
  // callers pass a constructor's result straight in.
  if (!owned) return -1;
  if (PyModule_AddObjectRef(module, name, owned.get()) < 0) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means that the list has yet to be made; any other error is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The new list is stored in the module before the name is appended, and `all` refers to that
    // same object, so the append below is visible through the module. The first call leaves
    // ["PROTOCOL"], the second finds that list and adds "__version__".
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all.get(), text.get());
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The module is bound as the function's self, which the entry receives as its first argument,
  // and the module's name becomes the function's __module__.
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return -1;
  // Reading the name back from the function keeps the attribute and the __all__ entry equal to the
  // name in the PyMethodDef.
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  // The text belongs to the `name` object, which therefore has to live until add_attribute
  // returns.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) return -1;
  return add_attribute(module, text, function.release());
}

// Runs once for each module object created. A return of -1 with an exception set makes the import
// fail, so each step stops at the first error. On success __all__ holds eight names: the two
// constants and six functions, in the order added here.
int exec_module(PyObject* module) {
  if (add_attribute(module, "PROTOCOL", PyLong_FromLong(1)) < 0) return -1;
  if (add_attribute(module, "__version__", PyUnicode_FromString(BRINDLE_VERSION)) < 0) return -1;
  if (add_function(module, &index_chunks_def) < 0) return -1;
  if (add_function(module, &parse_chunks_def) < 0) return -1;
  if (add_function(module, &write_stream_def) < 0) return -1;
  if (add_function(module, &read_chunks_def) < 0) return -1;
  if (add_function(module, &write_chunks_def) < 0) return -1;
  if (add_function(module, &resolve_settings_def) < 0) return -1;
  // A helper of the package, not in __all__.
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref helper = Ref::steal(PyCFunction_NewEx(&read_only_def, module, module_name.get()));
  // PyModule_AddObjectRef does not take over the reference, so `helper` releases its own on both
  // paths.
  if (!helper || PyModule_AddObjectRef(module, "_read_only", helper.get()) < 0) return -1;
  return 0;
}

// The zero entry ends the table. With no Py_mod_create slot, the interpreter creates an ordinary
// module object before it calls exec_module.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 means no per-module state; multi-phase initialisation does not accept a negative
// size. The method table is null because exec_module adds the functions itself, which is how their
// names get into __all__.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brindle_native", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace brindle::py

// The import system looks this symbol up as PyInit_ plus the module name, so it must change with
// the name in module_def. It returns the definition, not a finished module, which is what selects
// multi-phase initialisation.
PyMODINIT_FUNC PyInit_brindle_native(void) {
  return PyModuleDef_Init(&brindle::py::module_def);
}
