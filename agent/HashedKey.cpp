/*
 * Makes a key: hash_, declared first, reads the text before text_ takes it.
 */
#include "agent/HashedKey.h"

#include <utility>

#include "base/hash/Fnv.h"

namespace Agent {

HashedKey::HashedKey(std::string text)
    : hash_(Quillmar::Hash::Fnv1a64Upper(text.data(), text.size())), text_(std::move(text)) {}

}  // namespace Agent
