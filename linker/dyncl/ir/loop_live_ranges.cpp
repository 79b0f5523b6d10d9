#include "linker/dyncl/ir/loop_live_ranges.h"

#include "linker/dyncl/ir/emit_sequence.h"

#include <algorithm>
#include <stdexcept>

namespace korvalith::linker::dyncl {

// The nest is read once, up to its outermost LoopEnd: its loops
// (innermost first, in the order they end), and every value in it starts
// without a home or location, its next read its first, not carried.
uint32_t analyseLoopNest(const std::vector<IrInstruction>& code, uint32_t begin, RegisterAllocationTables& tables) {
    const uint32_t count = uint32_t(code.size());
    const uint32_t firstLoop = uint32_t(tables.loops.size());
    std::vector<std::pair<uint32_t, uint32_t>>& open = tables.openLoops;
    open.clear();
    for (uint32_t i = begin; i < count; ++i) {
        const IrInstruction& instruction = code[i];
        tables.values[i] = {instruction.lastUse, kNoValue, kNoValue, instruction.firstUse};
        tables.carriedBy[i] = kNoValue;
        if (instruction.opcode == IrOp_LoopBegin) {
            open.push_back({i, uint32_t(tables.loopsByBegin.size())});
            tables.loopsByBegin.push_back(kNoValue);
        }
        if (instruction.opcode != IrOp_LoopEnd) continue;
        if (open.empty() || code[open.back().first].immediate != instruction.immediate)
            throw std::logic_error("a loop ends that did not begin");
        tables.loopsByBegin[open.back().second] = uint32_t(tables.loops.size());
        tables.loops.push_back({open.back().first, i});
        open.pop_back();
        if (!open.empty()) continue;
        extendLiveRanges(code, tables, firstLoop);
        return i;
    }
    throw std::logic_error("a loop begins that does not end");
}

// A value read inside a loop it was computed before stays live to the
// loop's end (the next pass reads it again). A value a loop computes and
// the code after it reads is carried by the loop: an exit may leave before
// the pass recomputes it. Carried values of an inner loop are carried by
// every enclosing loop they are computed in, so the value one pass of the
// outer loop left is there for the next.
//
// Only values inside or read inside a loop are looked at. Nests do not
// interact: a range a nest extends ends inside it, before the next begins.
void extendLiveRanges(const std::vector<IrInstruction>& code, RegisterAllocationTables& tables, uint32_t firstLoop) {
    const std::vector<RegisterAllocationTables::Loop>& loops = tables.loops;
    std::vector<RegisterAllocationTables::Value>& values = tables.values;
    std::vector<uint32_t>& carriedBy = tables.carriedBy;
    std::vector<std::pair<uint32_t, uint32_t>>& extendedDeaths = tables.extendedDeaths;
    const size_t firstDeath = extendedDeaths.size();
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t l = firstLoop; l < loops.size(); ++l) {
            const RegisterAllocationTables::Loop& loop = loops[l];
            // A value computed before the loop and live into it is read
            // inside it (or inside an inner loop, which lies inside it), so
            // its readers in the loop find it; nothing before the loop is
            // scanned.
            for (uint32_t i = loop.begin; i < loop.end; ++i) {
                for (const uint32_t v : code[i].src) {
                    if (v == kNoValue || v >= loop.begin) continue;
                    uint32_t& end = values[v].liveEnd;
                    if (end != kNoValue && end >= loop.begin && end < loop.end) {
                        end = loop.end;
                        extendedDeaths.push_back({0, v});
                        changed = true;
                    }
                }
            }
            for (uint32_t v = loop.begin + 1; v < loop.end; ++v) {
                uint32_t& end = values[v].liveEnd;
                if (end == kNoValue || (code[v].flags & IrFlag_MemoryOperand)) continue;
                const uint32_t carrier = carriedBy[v];
                if (carrier != kNoValue && loops[carrier].begin > loop.begin && loops[carrier].end < loop.end &&
                    end < loop.end) {
                    end = loop.end; // carried by an inner loop: kept across this loop's passes
                    extendedDeaths.push_back({0, v});
                    changed = true;
                }
                if (end >= loop.end && (carrier == kNoValue || loops[carrier].begin > loop.begin)) {
                    carriedBy[v] = l;
                    changed = true;
                }
            }
        }
    }
    // Each extended value once, at its final last read; at one position in
    // value order. The nest's deaths all lie after those of the nests before.
    const auto nestDeaths = extendedDeaths.begin() + std::ptrdiff_t(firstDeath);
    for (auto death = nestDeaths; death != extendedDeaths.end(); ++death) death->first = values[death->second].liveEnd;
    std::sort(nestDeaths, extendedDeaths.end());
    extendedDeaths.erase(std::unique(nestDeaths, extendedDeaths.end()), extendedDeaths.end());
}

LoopHomes::LoopHomes(std::vector<IrInstruction>& code, SlotTable& table, std::vector<RegisterMove>& moves,
                     RegisterAllocationTables& tables, uint32_t registerCount, Spill spill)
    : code_(code), table_(table), moves_(moves), tables_(tables), registerCount_(registerCount), spill_(spill) {}

void LoopHomes::startFunction() {
    const size_t count = code_.size();
    tables_.loops.clear();
    tables_.loopsByBegin.clear();
    tables_.values.resize(count);
    tables_.carriedBy.resize(count);
    tables_.extendedDeaths.clear();
    tables_.featureFlags = 0;
    nextExtendedDeath_ = 0;
    nextLoopByBegin_ = 0;
    nestStop_ = 0;
}

// Moves a value out of its register: to its loop home, nowhere when it can
// be read again from its source or nothing reads it again, else to the
// lowest free stack slot. Returns the register.
uint32_t LoopHomes::evictValue(uint32_t position, uint32_t v) {
    RegisterAllocationTables::Value& value = tables_.values[v];
    const uint32_t location = value.location;
    if (value.home != kNoValue) {
        value.location = value.home;
        return location;
    }
    const bool readAgain = value.liveEnd != kNoValue && value.liveEnd >= position;
    if ((code_[v].flags & IrFlag_MemoryOperand) || !readAgain) {
        value.location = kNoValue;
        return location;
    }
    const uint32_t slot = spill_ == Spill::StackSlot ? table_.takeStackSlot() : table_.takeFreeSlot();
    table_.setOwner(slot, v);
    value.location = slot;
    moves_.push_back({position, v, location, slot});
    return location;
}

void LoopHomes::releaseValue(uint32_t v, uint32_t keep) {
    RegisterAllocationTables::Value& value = tables_.values[v];
    const uint32_t location = value.location;
    if (location != kNoValue && location != keep) table_.release(location);
    const uint32_t home = value.home;
    if (home != kNoValue && home != location && home != keep) table_.release(home);
    value.home = kNoValue;
    value.location = kNoValue;
}

void LoopHomes::enterLoop(uint32_t position) {
    if (nextLoopByBegin_ >= tables_.loopsByBegin.size()) throw std::logic_error("a loop begins that was not found");
    const uint32_t l = tables_.loopsByBegin[nextLoopByBegin_++];
    const RegisterAllocationTables::Loop& loop = tables_.loops.at(l);
    if (loop.begin != position) throw std::logic_error("a loop begins that was not found");
    // Every register empties: what lives on goes to its home first.
    for (uint32_t r = std::min(registerCount_, table_.size()); r-- > 0;) {
        const uint32_t v = table_.owner(r);
        if (v == kNoValue) continue;
        RegisterAllocationTables::Value& value = tables_.values[v];
        if (value.liveEnd == kNoValue || value.liveEnd <= position) {
            releaseValue(v, kNoValue);
            continue;
        }
        if (value.home == kNoValue && !(code_[v].flags & IrFlag_MemoryOperand)) {
            const uint32_t slot = table_.takeStackSlot();
            table_.setOwner(slot, v);
            moves_.push_back({position, v, r, slot});
            value.home = slot;
        }
        value.location = value.home;
        table_.release(r);
    }
    for (uint32_t s = registerCount_; s < table_.size(); ++s) {
        const uint32_t v = table_.owner(s);
        if (v == kNoValue) continue;
        RegisterAllocationTables::Value& value = tables_.values[v];
        if (value.home == kNoValue && value.location == s) value.home = s;
    }
    // Homes of the values the loop carries start as zero, as a value not yet
    // computed reads.
    bool zeroed = false;
    for (uint32_t v = loop.begin + 1; v < loop.end; ++v) {
        if (tables_.carriedBy[v] != l || tables_.values[v].home != kNoValue) continue;
        const uint32_t slot = table_.takeStackSlot();
        table_.setOwner(slot, v);
        tables_.values[v].home = slot;
        if (!zeroed) moves_.push_back({position, kNoValue, kNoValue, 0});
        zeroed = true;
        moves_.push_back({position, kNoValue, 0, slot});
    }
}

void LoopHomes::storeHome(uint32_t position) {
    if (position >= nestStop_ || tables_.carriedBy[position] == kNoValue) return;
    const uint32_t home = tables_.values[position].home;
    const uint32_t result = code_[position].resultRegister;
    if (home == kNoValue || result == kNoValue) return;
    moves_.push_back({position + 1, position, result, home});
}

// Whichever exit left the loop, what the code after it reads is in its home.
void LoopHomes::leaveLoop(uint32_t position) {
    for (uint32_t r = std::min(registerCount_, table_.size()); r-- > 0;) {
        const uint32_t v = table_.owner(r);
        if (v == kNoValue) continue;
        RegisterAllocationTables::Value& value = tables_.values[v];
        if (value.liveEnd == kNoValue) {
            releaseValue(v, kNoValue);
            continue;
        }
        if (value.liveEnd <= position) continue;
        if (value.home == kNoValue && !(code_[v].flags & IrFlag_MemoryOperand))
            throw std::logic_error("a value read after a loop has no home");
        value.location = value.home;
        table_.release(r);
    }
}

void LoopHomes::releaseExtended(uint32_t position) {
    const std::vector<std::pair<uint32_t, uint32_t>>& deaths = tables_.extendedDeaths;
    for (; nextExtendedDeath_ < deaths.size() && deaths[nextExtendedDeath_].first == position; ++nextExtendedDeath_)
        releaseValue(deaths[nextExtendedDeath_].second, kNoValue);
}

} // namespace korvalith::linker::dyncl
