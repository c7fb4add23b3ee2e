/*
 * Builds the shared validator inside a function-local static, whose initialization runs once even
 * when threads race.
 */
#include "validator/validate.h"

#include "validator/own_rules.h"

namespace vorn::validator {

const Validator& Default() {
  static const Validator instance = [] {
    Validator v;
    RegisterOwnRules(v);
    return v;
  }();
  return instance;
}

}  // namespace vorn::validator
