// Torvelo.bin._build: `Build`, which lists the source files of a package
// directory under the working directory: the paths of its package-entry
// files, and its other module files by dotted module name.
//
// The path work goes through the interpreter's `os` and `pathlib` (bound in
// the module at load), so paths, separators and the pattern match are the
// platform's own.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `os`, `Path`, `Env`, `Human`.
kit::Namespace imported;

// `text.replace(old, "")`: every occurrence of `old` cut out.
nb::str cut_all(nb::handle text, nb::handle old) {
    return nb::borrow<nb::str>(
        kit::owned(PyUnicode_Replace(text.ptr(), old.ptr(), nb::str("").ptr(), -1)));
}

// `text[start:stop]`, negative positions counting from the end as a slice does.
nb::object slice(nb::handle text, Py_ssize_t start, Py_ssize_t stop) {
    return kit::owned(PySequence_GetSlice(text.ptr(), start, stop));
}

nb::tuple fetch_package_files(nb::handle, nb::handle pkg_name) {
    kit::arg_str(pkg_name, "pkg_name");
    nb::object os = imported[KIT_NAME("os")];
    nb::object path_module = os.attr(KIT_NAME("path"));

    nb::dict modules;
    nb::list headers;
    nb::object cwd = os.attr(KIT_NAME("getcwd"))();
    nb::object base_path = imported[KIT_NAME("Path")](path_module.attr(KIT_NAME("join"))(cwd, pkg_name));
    nb::object pkg_path = kit::owned(PyObject_Str(base_path.attr(KIT_NAME("parent")).ptr()));
    nb::object sep = os.attr(KIT_NAME("sep"));
    nb::str py(".py");
    nb::str dot(".");

    nb::object entries = kit::owned(PyObject_GetIter(
        base_path.attr(KIT_NAME("glob"))(nb::str("**/*.py")).ptr()));
    while (true) {
        nb::object p = nb::steal(PyIter_Next(entries.ptr()));
        if (!p) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        if (!kit::equals(p.attr(KIT_NAME("suffix")), py))
            continue;
        nb::object absolute = kit::owned(PyObject_Str(p.attr(KIT_NAME("absolute"))().ptr()));
        nb::str mod = cut_all(absolute, pkg_path);
        if (kit::equals(p.attr(KIT_NAME("name")), nb::str("__init__.py"))) {
            kit::check(PyList_Append(headers.ptr(), slice(mod, 1, PY_SSIZE_T_MAX).ptr()));
            continue;
        }
        Py_ssize_t end = PyUnicode_Find(mod.ptr(), py.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (end == -2)
            throw nb::python_error();
        nb::object dotted = kit::owned(PyUnicode_Replace(mod.ptr(), sep.ptr(), dot.ptr(), -1));
        kit::check(PyDict_SetItem(modules.ptr(), slice(dotted, 1, end).ptr(),
                                  slice(mod, 1, PY_SSIZE_T_MAX).ptr()));
    }
    return nb::make_tuple(headers, modules);
}

void setup(nb::handle) { kit::print(nb::str("setup")); }

} // namespace

NB_MODULE(_build, m) {
    m.attr("os") = nb::module_::import_("os");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    m.attr("Env") = helper.attr("Env");
    m.attr("Human") = helper.attr("Human");
    imported.bind(m);

    kit::Class(m, "Build")
        .classmethod("fetchPackageFiles", fetch_package_files, "cls"_a, "pkg_name"_a.none(),
                     nb::sig("def fetchPackageFiles(cls, pkg_name: str)"),
                     "获取包文件目录\n:param pkg_name:\n:return:")
        .classmethod("setup", setup, "cls"_a, nb::sig("def setup(cls)"))
        .finish();
}
