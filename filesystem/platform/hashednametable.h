// A map from names to values, for the entries of one directory of the name
// index: open addressing with linear probing in a power-of-two array of slots,
// each slot keeping its key's hash. A lookup takes the slot from the hash's low
// bits (no division) and compares stored hashes before names, so it touches one
// slot in the usual case. The caller gives every key's hash (the index hashes
// each name once for its name filter as well).
//
// Each slot also keeps a byte of the owner's (its tag, 0 for a new key, moved
// with its key): what the owner can answer from the slot alone, for a lookup that
// then reads one cache line (a short key is held within the slot).
//
// Invariants: at most three quarters of the slots are used, so a probe always
// ends at an empty slot; every key sits at or after its home slot (hash & mask)
// with no empty slot in between. Erasing shifts the keys that follow back into
// the hole, so there are no tombstones. Values move when the table grows and on
// erasure (what a moved std::vector holds stays where it is); a pointer to a
// value is good until the next change to the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/namewords.h"

template <class Value>
class CHashedNameTable {
 public:
  size_t size() const { return m_size; }
  size_t capacity() const { return m_mask ? m_mask + 1 : 0; }

  // A key's value and tag; both null for a key that is not there.
  struct Place {
    Value* value;
    uint8_t* tag;
  };

  Value* Find(std::string_view key, size_t hash) { return FindPlace(key, hash).value; }
  const Value* Find(std::string_view key, size_t hash) const {
    return const_cast<CHashedNameTable&>(*this).Find(key, hash);
  }
  Place FindPlace(std::string_view key, size_t hash) {
    if (Slot* s = FindSlot(key, hash)) return {&s->value, &s->tag};
    return {nullptr, nullptr};
  }
  struct ConstPlace {
    const Value* value = nullptr;  // null for a key that is not there
    uint8_t tag = 0;
  };
  ConstPlace FindPlace(std::string_view key, size_t hash) const {
    const Place p = const_cast<CHashedNameTable&>(*this).FindPlace(key, hash);
    return {p.value, p.value ? *p.tag : uint8_t{0}};
  }

  // The value of the first key with this hash that accept(key, tag, value)
  // takes, for a caller that can tell its key by the value or the tag (the key
  // is then not compared unless accept does so).
  template <class Accept>
  const Value* FindAccepted(size_t hash, Accept&& accept) const {
    if (m_size == 0) return nullptr;
    const uint32_t stored = Stored(hash);
    for (size_t i = stored & m_mask;; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.hash == stored && accept(std::as_const(s.key), s.tag, s.value)) return &s.value;
      if (s.hash == 0) return nullptr;
    }
  }

  // The key's value and tag, made (value-initialised, tag 0) when the key is new.
  Place FindOrAddPlace(std::string_view key, size_t hash) {
    if (Slot* found = FindSlot(key, hash)) return {&found->value, &found->tag};
    if ((m_size + 1) * 4 > capacity() * 3) Grow(capacity() ? capacity() * 2 : kMinCapacity);
    const uint32_t stored = Stored(hash);
    size_t i = stored & m_mask;
    while (m_slots[i].hash != 0) i = (i + 1) & m_mask;
    Slot& s = m_slots[i];
    s.hash = stored;
    s.key.assign(key);
    ++m_size;
    return {&s.value, &s.tag};
  }
  Value& FindOrAdd(std::string_view key, size_t hash) { return *FindOrAddPlace(key, hash).value; }

  // False when the key is not there.
  bool Erase(std::string_view key, size_t hash) {
    if (m_size == 0) return false;
    const uint32_t stored = Stored(hash);
    size_t hole = stored & m_mask;
    for (;; hole = (hole + 1) & m_mask) {
      const Slot& s = m_slots[hole];
      if (s.hash == 0) return false;
      if (s.hash == stored && namewords::SameText(s.key, key)) break;
    }
    // Each following key that may sit in the hole (its home is not between the
    // hole and itself) moves there, leaving its own slot as the new hole.
    for (size_t j = (hole + 1) & m_mask; m_slots[j].hash != 0; j = (j + 1) & m_mask) {
      const size_t home = m_slots[j].hash & m_mask;
      if (((j - home) & m_mask) >= ((j - hole) & m_mask)) {
        MoveSlot(m_slots[hole], m_slots[j]);
        hole = j;
      }
    }
    m_slots[hole] = Slot();
    --m_size;
    return true;
  }

  // Room for count keys without growing.
  void Reserve(size_t count) {
    size_t wanted = kMinCapacity;
    while (count * 4 > wanted * 3) wanted *= 2;
    if (wanted > capacity()) Grow(wanted);
  }

  // f(const std::string& key, Value& value) for every key, in no particular order.
  template <class F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < capacity(); ++i) {
      if (m_slots[i].hash != 0) f(std::as_const(m_slots[i].key), m_slots[i].value);
    }
  }

 private:
  static constexpr size_t kMinCapacity = 8;
  // A slot of a map to a small value (a name index's vector of spellings: 64
  // bytes in all) fills one cache line, so a lookup reads one line of slots.
  struct alignas(64) Slot {
    uint32_t hash = 0;  // the key's hash, its low 32 bits; 0: empty (a key whose bits are 0 is kept as 1)
    uint8_t tag = 0;
    std::string key;
    Value value{};
  };
  static uint32_t Stored(size_t hash) {
    const auto low = static_cast<uint32_t>(hash);
    return low ? low : 1;
  }
  Slot* FindSlot(std::string_view key, size_t hash) {
    if (m_size == 0) return nullptr;
    const uint32_t stored = Stored(hash);
    for (size_t i = stored & m_mask;; i = (i + 1) & m_mask) {
      Slot& s = m_slots[i];
      if (s.hash == stored && namewords::SameText(s.key, key)) return &s;
      if (s.hash == 0) return nullptr;
    }
  }
  static void MoveSlot(Slot& to, Slot& from) {
    to.hash = from.hash;
    to.tag = from.tag;
    to.key = std::move(from.key);
    to.value = std::move(from.value);
  }

  void Grow(size_t newCapacity) {
    std::unique_ptr<Slot[]> old = std::move(m_slots);
    const size_t oldCapacity = capacity();
    m_slots = std::make_unique<Slot[]>(newCapacity);
    m_mask = newCapacity - 1;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].hash == 0) continue;
      size_t j = old[i].hash & m_mask;
      while (m_slots[j].hash != 0) j = (j + 1) & m_mask;
      MoveSlot(m_slots[j], old[i]);
    }
  }

  std::unique_ptr<Slot[]> m_slots;
  size_t m_mask = 0;  // capacity - 1 (0 while there are no slots)
  size_t m_size = 0;
};
