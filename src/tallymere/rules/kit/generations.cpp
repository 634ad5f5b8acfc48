/*
 * Treats instance types and families purely as text: one pair of functions cuts the family off a
 * type, another compares the numbers in two families and scores the distance, and the last swaps
 * the family while keeping the size. No catalogue of real types is consulted.
 */
#include "tallymere/rules/kit/generations.h"

#include <algorithm>
#include <cctype>

namespace tallymere::rules {
namespace {

// The first run of decimal digits in the text after the family's last dot.
std::optional<int> generation_number(std::string_view family) {
  const auto dot = family.rfind('.');
  if (dot != std::string_view::npos) family.remove_prefix(dot + 1);
  // The cast matters because std::isdigit is undefined for negative char values.
  const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const auto first = std::find_if(family.begin(), family.end(), is_digit);
  if (first == family.end()) return std::nullopt;
  int number = 0;
  for (auto c = first; c != family.end() && is_digit(*c); ++c) {
    number = number * 10 + (*c - '0');
    // Tested after each digit, so the largest result is 10,000,009, which fits an int.
    if (number > 1'000'000) break;  // no family is that new; keeps the sum in range
  }
  return number;
}

}  // namespace

std::optional<std::string> instance_family(std::string_view instance_type) {
  const auto dot = instance_type.find('.');
  if (dot == std::string_view::npos || instance_type.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(instance_type.substr(0, dot));
}

std::optional<std::string> db_class_family(std::string_view instance_class) {
  const auto first = instance_class.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = instance_class.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(instance_class.substr(0, second));
}

int generation_gap(std::string_view old_family, std::string_view new_family) {
  const std::optional<int> old_number = generation_number(old_family);
  const std::optional<int> new_number = generation_number(new_family);
  if (!old_number || !new_number) return 1;
  // From m6i to m4 the difference is -2, which is raised to 1.
  return std::max(*new_number - *old_number, 1);
}

std::string same_size_in(std::string_view type, std::string_view family,
                         std::string_view new_family) {
  // The type must begin with the family, which is not checked; a family longer than the type makes
  // substr throw std::out_of_range.
  return std::string(new_family) + std::string(type.substr(family.size()));
}

core::ConfidenceSignal generation_gap_signal(int gap) {
  // Dividing by 3.0 keeps the fraction: a gap of 2 scores about 0.67, where integer division would
  // give 0.
  return {"generation_gap", gap, 0.6, std::min(gap / 3.0, 1.0)};
}

}  // namespace tallymere::rules
