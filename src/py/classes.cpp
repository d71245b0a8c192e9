// Builds the package's classes as ordinary Python classes: the namespace is filled with our
// function objects, properties and static methods, then the metaclass of the first base makes
// the class, so subclassing, isinstance, vars() and unhashability after __eq__ work as usual.
#include "py/support.hpp"

namespace zelto::py {

// The constructor only fills namespace_; no Python class exists until finish(), so members can be
// added in any order before it.
ClassBuilder::ClassBuilder(py::module_ m, const char* name, py::tuple bases, const char* doc)
    : module_(std::move(m)), name_(name), bases_(std::move(bases)) {
  // finish() reads bases_[0] to find the metaclass, so an empty tuple is replaced by (object,).
  if (bases_.empty()) bases_ = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  // Set explicitly, because type() would otherwise take the module name from whichever Python
  // frame is running.
  namespace_["__module__"] = module_.attr("__name__");
  namespace_["__qualname__"] = py::str(name_);
  namespace_["__doc__"] = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
}

py::object ClassBuilder::function(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
  // The qualified name joins class and member: "get" in class "Client" becomes "Client.get".
  return make_function(FunctionSpec{name, name_ + "." + name, module_.attr("__name__").cast<std::string>(), doc,
                                    std::move(params), std::move(impl), detail::state_object_of(module_)});
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
  // A name added twice keeps the last value, since this is a plain dict assignment.
  namespace_[name] = function(name, std::move(params), std::move(impl), doc);
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, std::vector<Param> params, Impl impl,
                                         const char* doc) {
  py::object builtins = import("builtins");
  // Without the staticmethod wrapper, a call through an instance could bind it as the first
  // argument.
  namespace_[name] = builtins.attr("staticmethod")(function(name, std::move(params), std::move(impl), doc));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, const char* doc) {
  py::object builtins = import("builtins");
  py::object fget = function(name, {arg("self")}, std::move(getter), doc);
  // With None as fset and fdel, assigning or deleting the attribute raises AttributeError.
  namespace_[name] = builtins.attr("property")(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, const char* setter_param, Impl setter,
                                     const char* doc) {
  py::object builtins = import("builtins");
  py::object fget = function(name, {arg("self")}, std::move(getter), doc);
  // The setter carries no doc of its own; the property is given its text directly below.
  py::object fset = function(name, {arg("self"), arg(setter_param)}, std::move(setter), nullptr);
  namespace_[name] = builtins.attr("property")(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  namespace_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish() {
  py::handle first = bases_[0];
  py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(first.ptr())));
  // type copies the namespace it is given, so members added to the builder after this call do not
  // reach the class.
  return metaclass(py::str(name_), bases_, namespace_);
}

}  // namespace zelto::py
