#pragma once

#include <functional>
#include <nlohmann/json.hpp>

#include "app/response.h"
#include "helperapi/request_rules.h"
#include "shell/bound_object.h"
#include "validator/validate.h"

namespace vorn::app {

// A method without arguments; its result is the envelope.
inline shell::BoundMethod Method(std::function<Envelope()> fn) {
  return [fn = std::move(fn)](const nlohmann::json&) -> util::Result<nlohmann::ordered_json> {
    return fn();
  };
}

// A method taking one request record. A record that does not decode or fails
// validation is answered with a "BadRequest" envelope: the page shows it like any other
// refusal, not as a program that is not running. `prepare`, when given, shapes the
// decoded record before it is validated.
template <class R>
shell::BoundMethod MethodWith(std::function<Envelope(const R&)> fn,
                              std::function<R(R)> prepare = {}) {
  return [fn = std::move(fn), prepare = std::move(prepare)](
             const nlohmann::json& args) -> util::Result<nlohmann::ordered_json> {
    const nlohmann::json& request = args.empty() ? nlohmann::json() : args[0];
    auto record = helperapi::DecodeRequest<R>(request);
    if (!record) return Error(kBadRequest, record.error());
    if (prepare) *record = prepare(std::move(*record));
    if (auto valid = validator::Validate(*record); !valid) return Error(kBadRequest, valid.error());
    return fn(*record);
  };
}

// The envelope for a plain outcome.
inline Envelope Outcome(const util::Status& status) {
  return status ? Success() : Error(kInternalServerError, status.error());
}

}  // namespace vorn::app
