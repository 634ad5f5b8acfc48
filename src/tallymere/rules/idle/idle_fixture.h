// The idle rules' tests stand on the fixture every rule family shares.
#pragma once

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::idle::testing {

using namespace tallymere::rules::testing;
using IdleRuleTest = RuleTest;

}  // namespace tallymere::rules::idle::testing
