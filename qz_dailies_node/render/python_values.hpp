#pragma once

// Python values as JSON and back, for the adapters that reach Resolve and FLAPI through the
// embedded interpreter. Every function here needs the GIL held by its caller.

#include "base/json.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace qz::render_job::python {

namespace py = pybind11;
using Json = qz::base::Json;

//! str(value), or "<type>" when str() itself raises.
inline std::string text_of(const py::handle& value) {
    try {
        return py::str(value).cast<std::string>();
    } catch (const std::exception&) {
        return "<" + std::string(Py_TYPE(value.ptr())->tp_name) + ">";
    }
}

//! A Python value as JSON: None, bools, integers that fit 64 bits, floats, texts, lists, tuples
//! and dicts (64 levels deep at most); anything else, or deeper, as its text.
inline Json to_json(const py::handle& value, int depth = 0) {
    if (value.is_none()) return nullptr;
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    if (py::isinstance<py::int_>(value)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(n);
        PyErr_Clear();
        return text_of(value);
    }
    if (py::isinstance<py::float_>(value)) return value.cast<double>();
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (depth < 64) {
        if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            Json out = Json::array();
            for (const auto& item : value) out.push_back(to_json(item, depth + 1));
            return out;
        }
        if (py::isinstance<py::dict>(value)) {
            Json out = Json::object();
            for (const auto& [k, v] : py::reinterpret_borrow<py::dict>(value)) {
                const std::string key = py::isinstance<py::str>(k) ? k.cast<std::string>() : text_of(k);
                out[key] = to_json(v, depth + 1);
            }
            return out;
        }
    }
    // No JSON form: written as its text.
    return text_of(value);
}

//! JSON as the Python value of the same shape.
inline py::object to_python(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(value.get<bool>());
        case Json::value_t::number_integer: return py::int_(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(value.get<double>());
        case Json::value_t::string: return py::str(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list out;
            for (const auto& item : value) out.append(to_python(item));
            return out;
        }
        case Json::value_t::object: {
            py::dict out;
            for (const auto& [k, v] : value.items()) out[py::str(k)] = to_python(v);
            return out;
        }
        default: return py::none();
    }
}

}  // namespace qz::render_job::python
