// Delta frequency of a dual-channel converter: the LO-IF difference must exceed it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "platform/logger.hpp"

namespace orvo::tables {
namespace py = pybind11;

class DeltaFreqTable {
  public:
    explicit DeltaFreqTable(py::object sn);

    py::object parse();
    py::object getUDDeltaFreq() const;

  private:
    Logger logger_;
    py::object sn_;
    py::str default_dir_;    // host text: undecodable bytes of the name kept as surrogates
    py::object delta_freq_;  // host integer, 0 until a parse finds a value
};

}  // namespace orvo::tables
