// Constructor tail, command table and the device structures.
#include "converter.hpp"
#include "platform/arguments.hpp"
#include "platform/class_builder.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::converter {

// Each call returns a new dict, so query_freq_pair can store two results of it under the UDFreq
// and RFFreq keys, and changing one entry leaves the other as it was.
py::dict min_max(py::object min, py::object max) {
    py::dict d;
    d["min"] = min;
    d["max"] = max;
    return d;
}

namespace {

// The entry is keyed by the name of UDFreq's IFFreq member and fixed at 1000000 to 8000000. The
// UDFreq and RFFreq keys are added to this dict later, by the capability and range queries.
py::dict if_freq_entry() {
    py::dict d;
    d[bound("UDFreq").attr("IFFreq").attr("name")] = min_max(py::int_(1000000), py::int_(8000000));
    return d;
}

// if_freq_entry is called twice, so the limit and range attributes hold separate dicts. With one
// shared dict, the range query would overwrite the limit entries under the same keys.
void build_freq_dicts(py::handle self) {
    py::setattr(self, "_ud_limit_dict", if_freq_entry());
    py::setattr(self, "_ud_range_dict", if_freq_entry());
}

// The same internal and external dict objects are stored both as _ref_internal/_ref_external and
// under _ref by the UD_REF member names. A write through one path, such as get_ref_config setting
// "freq", shows through the other. _ref["source"] starts as INTERNAL.
void build_ref_dicts(py::handle self) {
    py::dict internal;
    internal["output"] = false;
    internal["supported_freq"] = py::list(py::make_tuple(10000, 100000));
    internal["freq"] = 10000;
    py::setattr(self, "_ref_internal", internal);

    py::dict external;
    external["supported_freq"] = py::list(py::make_tuple(10000));
    external["freq"] = 10000;
    py::setattr(self, "_ref_external", external);

    py::object ud_ref = bound("UD_REF");
    py::dict ref;
    ref["source"] = ud_ref.attr("INTERNAL");
    ref[ud_ref.attr("INTERNAL").attr("name")] = internal;
    ref[ud_ref.attr("EXTERNAL").attr("name")] = external;
    py::setattr(self, "_ref", ref);
}

}  // namespace

// Only logs the short module name, e.g. "DevConverter init".
void after_base_init(py::object self) { device_logger(self).debug("%s init", module_short_name()); }

// The base implementation fills _cmd_list first. Each entry here adds a method name, or replaces
// one with the same key, mapped to a (command text, response type) pair. Only the device type
// query answers as an integer.
void init_dev_cmd(py::object self) {
    super_attr(converter_class(), self, "_initDevCmd")();
    py::object rsp = bound("RspType");
    py::object text = rsp.attr("RSP_STRING");
    py::object table = self.attr("_cmd_list");
    table["_queryDevType"] = py::make_tuple("GET_DEVICE_TYPE", rsp.attr("RSP_INT"));
    table["_getLOCapability"] = py::make_tuple("GET_LO_CAPABILITY", text);
    table["_getLORange"] = py::make_tuple("GET_LO_RANGE", text);
    table["_setLOFreq"] = py::make_tuple("SET_LO_FREQ", text);
    table["_setLOFreqNS"] = py::make_tuple("SET_LO_FREQ_NOSAVE", text);
    table["_queryFreq"] = py::make_tuple("GET_LO_FREQ", text);
    table["_getAllStatus"] = py::make_tuple("GET_ALL_STATUS", text);
    table["_getSysStatus"] = py::make_tuple("GET_SYS_STATUS", text);
    table["_getLOStatus"] = py::make_tuple("GET_LO_STATUS", text);
    table["_getRefStatus"] = py::make_tuple("GET_REF_STATUS", text);
    table["_getRefConfig"] = py::make_tuple("GET_REF_CONFIG", text);
}

void init_dev_struct(py::object self) {
    Logger logger = device_logger(self);

    // _fw_ver is set only when the firmware query succeeds; otherwise the log line below reads
    // whatever _fw_ver already holds.
    py::object fw = self.attr("queryFWVer")();
    if (is_ok(fw)) py::setattr(self, "_fw_ver", bound("VER")(fw.attr("RetData")));

    py::object ud_type = bound("QelDevType")(self.attr("devtype"));
    py::setattr(self, "_ud_type", ud_type);
    py::object type_name = ud_type.attr("name");
    py::object hw = self.attr("queryHWVer")();
    logger.info(
        join_texts({type_name, py::str(": "), hw, py::str(", FW: "), self.attr("_fw_ver")}));

    // The structures are built for every device type, so that the state query below and the
    // reference operations work; only the capability and range queries depend on the type.
    build_freq_dicts(self);
    // Capability and range are queried only for type names not starting with DEV_UD_. Both queries
    // write into the dicts just built, so build_freq_dicts must run before them.
    if (!truthy(py::str(type_name).attr("startswith")("DEV_UD_"))) {
        self.attr("getUDFreqLimit")();
        self.attr("getUDFreqRange")();
        logger.debug("%s init done", module_short_name());
    }
    // The reference dicts must exist before getUDState below runs.
    build_ref_dicts(self);

    py::object state = self.attr("getUDState")();
    logger.info("Current state: %s", state);
}

}  // namespace orvo::converter
