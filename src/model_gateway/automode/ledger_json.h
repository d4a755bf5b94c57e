#pragma once
// The compact JSON text of ledger payloads. Floating-point values use the
// ledger's own shortest form, which the desktop application reads back byte
// for byte: plain notation from 0.00001 up to below 1e16 with a whole number
// keeping ".0" (1.0, 250.0, 0.00001), exponent notation outside it without
// padding (1e+16, 1.5e-7), and null for a value that is not finite.
#include <string>

#include "core/json.h"

namespace norl {

std::string format_ledger_double(double value);

// Compact, no white space, keys in the value's order; texts escaped as
// dump_compact does them.
std::string dump_ledger_json(const OrderedJson& value);

}  // namespace norl
