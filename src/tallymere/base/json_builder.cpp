/*
 * Assembles a document from nested events, with open_ as a stack whose live part is the first
 * depth_ entries. open adds a container, key picks the slot that the next value fills, and add
 * hands a finished value to the innermost open container, or to result_ when none is open. A
 * container therefore reaches its parent only when it closes.
 */
#include "tallymere/base/json_builder.h"

#include "tallymere/base/errors.h"

namespace tallymere::base {

bool JsonBuilder::key(string_t& name) {
  Level& object = open_[depth_ - 1];
  object.slot = 0;
  while (object.slot < object.members.size() && object.members[object.slot].first != name)
    ++object.slot;
  if (object.slot < object.members.size()) {
    if (refuse_duplicate_keys_)
      throw ValueError("the key \"" + name + "\" is named twice in one object");
    return true;
  }
  object.members.emplace_back(name, nullptr);
  return true;
}

bool JsonBuilder::end_object() {
  // depth_ drops first so that add below sees the parent; the closed level itself stays in open_.
  Level& object = open_[--depth_];
  auto& members = object.value.get_ref<Json::object_t&>();
  members.reserve(object.members.size());
  for (auto& [name, value] : object.members)
    members.emplace_back(std::move(name), std::move(value));
  object.members.clear();
  return add(std::move(object.value));
}

bool JsonBuilder::open(Json value) {
  if (depth_ == static_cast<std::size_t>(MAX_NESTING_DEPTH))
    throw ValueError("nested deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
  if (depth_ == open_.size()) open_.emplace_back();
  open_[depth_++].value = std::move(value);
  return true;
}

bool JsonBuilder::add(Json value) {
  if (depth_ == 0) {
    result_ = std::move(value);
    return true;
  }
  Level& level = open_[depth_ - 1];
  if (level.value.is_array())
    level.value.get_ref<Json::array_t&>().push_back(std::move(value));
  else
    level.members[level.slot].second = std::move(value);
  return true;
}

}  // namespace tallymere::base
