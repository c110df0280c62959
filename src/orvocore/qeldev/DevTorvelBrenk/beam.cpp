// Beam steering by theta/phi or by azimuth/elevation, through the one command "SETBEAM".
#include <cmath>
#include <string>

#include "angle_math.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"
#include "platform/text_format.hpp"
#include "platform/typed_arguments.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {

const char* const fail_format = "Failed to set beam: theta=%d, phi=%d gain=%d (error: %d)";

// Logs and sends "gain,theta,phi"; a failed command is logged with the given values.
py::object send_beam(py::handle self, const std::string& argument, py::handle theta, py::handle phi,
                     std::int64_t gain) {
    Logger logger = device_logger(self);
    logger.debug("Set beam command: %s", argument);
    py::object ret = self.attr("_setBeam")(argument);
    if (!is_ok(ret)) logger.error(fail_format, theta, phi, py::int_(gain), ret.attr("RetCode"));
    return ret;
}

// An angle from the base's conversion rounded to a whole number, ties to even; an int stays.
py::object round_angle(py::handle angle) {
    if (PyLong_Check(angle.ptr())) return host_int(angle);
    if (!PyFloat_Check(angle.ptr())) return host_int(cached_attr("builtins", "round")(angle));
    // Exact for every finite double; NaN and infinities raise as the host's round() does.
    PyObject* rounded = PyLong_FromDouble(round_half_even(PyFloat_AsDouble(angle.ptr())));
    if (rounded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(rounded);
}

// The host's "theta, phi = pair": exactly two values.
py::tuple unpack_pair(py::handle pair) {
    py::tuple values = py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
    if (!values) throw py::error_already_set();
    if (values.size() != 2)
        throw py::value_error("angle conversion must give two values (theta, phi), not " +
                              std::to_string(values.size()));
    return values;
}

std::string angles_message(py::handle self, double azimuth, double elevation) {
    std::int64_t az_max = int_attribute(self, "_az_max");
    std::int64_t el_max = int_attribute(self, "_el_max");
    return "Invalid angles: az=" + format_float(azimuth) + ", el=" + format_float(elevation) +
           " (max az=" + std::to_string(az_max) + ", max el=" + std::to_string(el_max) + ")";
}

}  // namespace

py::object set_beam(py::object self, py::object theta, py::object phi, py::object gain) {
    std::int64_t t = int_argument(theta, "theta");
    std::int64_t p = reduce_phi(int_argument(phi, "phi"));
    std::int64_t g = int_argument(gain, "gain");

    py::object max_theta =
        self.attr("_get_max_theta_at_phi")(self.attr("_az_max"), self.attr("_el_max"), p);
    if (t < 0 || py::int_(t) > max_theta) {
        return refuse(self, "ERROR_BF_BEAM",
                      "Invalid theta angle: " + std::to_string(t) + " (max theta=" +
                          format_value(max_theta) + " at phi=" + std::to_string(p) + ")");
    }
    std::string argument = std::to_string(g) + "," + std::to_string(t) + "," + std::to_string(p);
    return send_beam(self, argument, py::int_(t), py::int_(p), g);
}

py::object set_az_el_beam(py::object self, py::object azimuth, py::object elevation,
                          py::object gain) {
    double az = float_argument(azimuth, "azimuth");
    double el = float_argument(elevation, "elevation");
    std::int64_t g = int_argument(gain, "gain");

    // Azimuth first; an angle that is not finite is refused like one out of range.
    bool az_ok = std::isfinite(az) && std::fabs(az) <= int_attribute(self, "_az_max");
    if (!az_ok || !std::isfinite(el) || std::fabs(el) > int_attribute(self, "_el_max"))
        return refuse(self, "ERROR_BF_BEAM", angles_message(self, az, el));

    py::tuple theta_phi =
        unpack_pair(self.attr("_convert_azel_to_thetaphi")(py::float_(az), py::float_(el)));
    py::object theta = theta_phi[0];
    py::object phi = theta_phi[1];
    device_logger(self).info("Convert azimuth=%.2f, elevation=%.2f to theta=%.2f, phi=%.2f",
                             py::float_(az), py::float_(el), theta, phi);

    // Rounded values are sent; the failure line shows the unrounded ones cut toward zero.
    py::object sent_theta = round_angle(theta);
    py::object sent_phi = round_angle(phi);
    py::object cut_theta = host_int(theta);
    py::object cut_phi = host_int(phi);
    std::string argument = std::to_string(g) + "," + py::str(sent_theta).cast<std::string>() + "," +
                           py::str(sent_phi).cast<std::string>();
    return send_beam(self, argument, cut_theta, cut_phi, g);
}

}  // namespace orvo::torvel
