// The envelope rule shared by the instrument list, the candle pages and the archive's funding
// pages.
#pragma once

#include <string>

#include "common/common.h"

namespace perpsweep {

// Ok only for the code "0" exactly; else "okx code=%s msg=%s".
inline Status envelopeStatus(const std::string& code, const std::string& msg) {
  if (code == "0") return Status();
  return Status::Error("okx code=" + code + " msg=" + msg);
}

}  // namespace perpsweep
