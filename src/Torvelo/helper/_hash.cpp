// Torvelo.helper._hash: `Hash`, hexadecimal digests of text, bytes and files
// through the standard `hashlib`.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The hexadecimal digest of `data` by `hashlib.<algorithm>`.
nb::object hexdigest(nb::handle hashlib, nb::handle algorithm, nb::handle data) {
    return kit::call_method(kit::call_method(hashlib, algorithm, data), KIT_NAME("hexdigest"));
}

// MD5 of the UTF-8 form of `text` (strict: a lone surrogate raises the
// encoding error). None passes the argument check and then fails as the
// interpreter fails on `None.encode`.
nb::object md5(nb::handle hashlib, nb::handle text) {
    kit::arg_str(text, "text");
    if (text.is_none())
        nb::getattr(text, KIT_NAME("encode"));
    nb::object bytes = nb::steal(PyUnicode_AsUTF8String(text.ptr()));
    if (!bytes)
        throw nb::python_error();
    return kit::result_str(hexdigest(hashlib, KIT_NAME("md5"), bytes));
}

// The whole content of the file `fpath`, read in one piece through the
// interpreter's `open` (of the `builtins` module) in binary mode; the file is closed on every way out
// once it is open (a file descriptor given as `fpath` is closed too).
TORVELO_CATCHES_FORCED_UNWIND nb::object file_digest(nb::handle hashlib, nb::handle algorithm, nb::handle fpath) {
    nb::object file = kit::builtin("open")(fpath, "rb");
    nb::object digest;
    try {
        digest = hexdigest(hashlib, algorithm, file.attr(KIT_NAME("read"))());
    } catch (kit::exit_gate::ForcedUnwind &) {
        throw; // finalisation ends the thread: the interpreter may not be called
    } catch (...) {
        file.attr(KIT_NAME("close"))();
        throw;
    }
    file.attr(KIT_NAME("close"))();
    return digest;
}

} // namespace

NB_MODULE(_hash, m) {
    nb::object hashlib = nb::module_::import_("hashlib");
    m.attr("hashlib") = hashlib;

    kit::Class(m, "Hash")
        .staticmethod("md5", [hashlib](nb::handle text) { return md5(hashlib, text); },
                      "text"_a.none(), nb::sig("def md5(text: str) -> str"))
        .staticmethod("md5bytes",
                      [hashlib](nb::handle data) {
                          return hexdigest(hashlib, KIT_NAME("md5"), data);
                      },
                      "data"_a.none(), nb::sig("def md5bytes(data)"))
        .staticmethod("sha1File",
                      [hashlib](nb::handle fpath) {
                          return file_digest(hashlib, KIT_NAME("sha1"), fpath);
                      },
                      "fpath"_a.none(), nb::sig("def sha1File(fpath)"))
        .staticmethod("md5File",
                      [hashlib](nb::handle fpath) {
                          return file_digest(hashlib, KIT_NAME("md5"), fpath);
                      },
                      "fpath"_a.none(), nb::sig("def md5File(fpath)"))
        .finish();
}
