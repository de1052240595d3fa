// The words of a failed read: the place of the value and the sentence
// around it, made only when a value does not fit.
#include "json/decode.h"

#include <string>

namespace korvi::json {

std::string Path::Text() const {
  switch (part_) {
    case Part::kWhole:
      return {};
    case Part::kMember:
      if (parent_ == nullptr) return "member " + std::string(name_);
      return "member " + std::string(name_) + " of " + parent_->Text();
    case Part::kElement:
      return "element " + std::to_string(index_) + " of " + parent_->Text();
    case Part::kAnyElement:
      return "an element of " + std::string(parent_->name_);
  }
  return {};
}

std::unexpected<Error> CannotRead(std::string_view what, std::string_view as, const Path& where) {
  std::string text = "cannot read ";
  text.append(what).append(" as ").append(as);
  if (!where.IsWhole()) text.append(" for ").append(where.Text());
  return Fail(std::move(text));
}

std::unexpected<Error> OutOfRange(std::string_view number, const Path& where) {
  std::string text = "number ";
  text.append(number).append(" is out of range for the 64-bit integer ").append(where.Text());
  return Fail(std::move(text));
}

}  // namespace korvi::json
