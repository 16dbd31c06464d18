#pragma once
// The EventIds the buffers give their events. A unit outside a redundant pair numbers each
// buffer's events 1, 2, 3, ... A unit of a pair numbers them within a term: the id holds the term
// above kCountBits and the count of the buffer's events in that term below. The unit draws a new
// term at every switch (when it starts serving, takes over, or takes its partner's hand-over),
// above every id it knows, from the clock's seconds, and with its role in the term's lowest bit:
// the two units never give one id to two events, even while a cut link has both serve at once,
// and each unit knows the ids it gave itself; a term file keeps them apart from those of the
// unit's earlier processes. Every id stays below 2^63, as the stored rows hold
// it, and the ids a unit gives rise with time.
#include <cstdint>
#include <string>

namespace Gateway::Database::EventIds {

enum class Unit : uint8_t { Single = 0, Primary = 1, Secondary = 2 };

constexpr unsigned kCountBits = 29;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;

// The file that keeps the last term the unit drew, so that a process started again (within the
// same second, or while its clock lies behind its partner's) draws above every term the one
// before it drew: before SetUnit. Every term drawn from then on is written to it. Empty: none.
void SetTermFile(const std::string& path);

// The unit's role; a unit of a pair draws its first term. Single by default.
void SetUnit(Unit unit);
Unit GetUnit();

// A switch: from now on the unit numbers in a new term, above every term it knows. Returns it
// (0 for a single unit, which has no terms).
uint64_t NewTerm();
// The unit's current term (0 for a single unit).
uint64_t CurrentTerm();

// The id after `counter`, the highest id the buffer knows, for an event the unit takes in.
uint64_t Next(uint64_t counter);

// An id the unit did not give now (the partner's, or a stored row's): later terms are drawn
// above it.
void Known(uint64_t id);

// Whether this process gave the id, in one of its terms (never for a single unit).
bool MadeHere(uint64_t id);

inline uint64_t TermOf(uint64_t id) { return id >> kCountBits; }
inline uint64_t CountOf(uint64_t id) { return id & kCountMask; }

// Back to a single unit with no terms, for a test.
void ResetForTest();

}  // namespace Gateway::Database::EventIds
