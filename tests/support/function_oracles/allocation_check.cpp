/*
 * Runs allocated code symbolically to find a read whose location does not hold the expected value.
 * AllocationWalk keeps a stack of unfinished Paths; run() takes one at a time and follow() steps
 * it through the instructions, applying the moves placed before each, checking its reads and then
 * recording its result. At a BreakIf, leave() queues a copy of the path for the exit while the
 * original stays in the loop. The first failure is kept in error_ and ends the whole walk.
 */
#include "tests/support/function_oracles/allocation_check.h"

#include "linker/dyncl/ir/backend_traits.h"

#include <utility>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

namespace {

constexpr uint32_t kZero = 0xFFFFFFFE; // a location a loop home's zero was stored to
constexpr uint32_t kMaxPaths = 256;
// The second pass meets what the first one left behind, so a value lost between passes shows up
// there.
constexpr uint32_t kPassesPerLoop = 2;

struct Held {
    uint32_t value = kNoValue;
    uint32_t version = 0; // which computation of the value; 0 for a zero
};

struct OpenLoop {
    uint32_t begin;
    uint32_t pass;
};

// One way through the code: the locations, the latest computation of each
// value, the loops being run.
struct Path {
    uint32_t pc = 0;
    bool resumed = false; // back at a loop's start: the moves before it ran once, before the loop
    std::vector<Held> locations;
    // Indexed by instruction; 0 means not computed on this path, which is why nextVersion starts
    // at 1.
    std::vector<uint32_t> versions;
    uint32_t nextVersion = 1;
    std::vector<OpenLoop> loops;
};

class AllocationWalk {
public:
    AllocationWalk(const std::vector<IrInstruction>& code, const std::vector<RegisterMove>& moves,
                   uint32_t registerCount, BackendKind backend)
        : code_(code), moves_(moves), registerCount_(registerCount), backend_(backend),
          traits_(backendOpTraits(backend)), movesFrom_(code.size() + 1, uint32_t(moves.size())),
          loopEnd_(code.size(), kNoValue) {
        // Walking backwards leaves the first move of each instruction, and the next loop hands
        // instructions without moves the index of a later one. Moves before 2, 2 and 5 give
        // entries 0 to 2 index 0 and entries 3 to 5 index 2. The moves of one instruction must
        // stand together in the list.
        for (size_t m = moves.size(); m-- > 0;) movesFrom_[moves[m].beforeInstruction] = uint32_t(m);
        for (size_t i = code.size(); i-- > 0;) movesFrom_[i] = std::min(movesFrom_[i], movesFrom_[i + 1]);
        std::vector<uint32_t> open;
        for (uint32_t i = 0; i < code.size(); ++i) {
            if (code[i].opcode == IrOp_LoopBegin) open.push_back(i);
            // An end closes the innermost loop still open, so nested loops pair up correctly.
            if (code[i].opcode == IrOp_LoopEnd && !open.empty()) {
                loopEnd_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    std::string run() {
        Path first;
        first.versions.assign(code_.size(), 0);
        pending_.push_back(std::move(first));
        // Straight code is one path. A loop with a single BreakIf gives three: one that stays
        // until the pass limit, and one exit from each of the two passes.
        while (!pending_.empty() && error_.empty() && paths_ < kMaxPaths) {
            Path path = std::move(pending_.back());
            pending_.pop_back();
            follow(path);
            ++paths_;
        }
        return error_;
    }

private:
    // A location first named here starts out holding no value. Growing the vector can move its
    // elements, so a returned reference must not be kept across another call.
    Held& at(Path& path, uint32_t location) {
        if (path.locations.size() <= location) path.locations.resize(size_t(location) + 1);
        return path.locations[location];
    }

    bool immutable(uint32_t value) const { return (code_[value].flags & IrFlag_MemoryOperand) != 0; }

    // Whether the location holds the latest computation of the value.
    bool holds(Path& path, uint32_t location, uint32_t value) {
        const Held held = at(path, location);
        // Any copy of such a value counts, whichever computation it came from, so versions are not
        // compared.
        if (immutable(value)) return held.value == value;
        // Before its first computation on this path, a value may only be read as the zero stored
        // for it.
        if (path.versions[value] == 0) return held.value == kZero;
        return held.value == value && held.version == path.versions[value];
    }

    void fail(uint32_t i, const std::string& what) {
        if (error_.empty()) error_ = "instruction " + std::to_string(i) + ": " + what;
    }

    // Moves run one after another, and each sees what the earlier ones wrote. A swap done as two
    // plain moves would fail at the second, whose source is already overwritten.
    void applyMoves(Path& path, uint32_t i) {
        for (uint32_t m = movesFrom_[i]; m < moves_.size() && moves_[m].beforeInstruction == i; ++m) {
            const RegisterMove& move = moves_[m];
            Held held;
            if (move.from == kNoValue) {
                // Without a source location the move creates its content: zero if it names no
                // value, otherwise the latest computation of that value.
                held = move.value == kNoValue ? Held{kZero, 0} : Held{move.value, path.versions[move.value]};
            } else {
                // A move that names no value is copied without a check, whatever its source holds.
                if (move.value != kNoValue && !holds(path, move.from, move.value))
                    fail(i, "a move of value " + std::to_string(move.value) + " from a location that does not hold it");
                held = at(path, move.from);
            }
            at(path, move.to) = held;
        }
    }

    void checkReads(Path& path, uint32_t i) {
        const IrInstruction& ins = code_[i];
        const uint32_t traits = traits_[ins.opcode];
        const uint32_t operands = backend_ == BackendKind::Neon ? 3 : 2;
        for (uint32_t k = 0; k < operands; ++k) {
            if (!(traits & (BackendOpTraits_ReadsSrc0 << k))) continue;
            const uint32_t value = ins.src[k], location = ins.sourceRegister[k];
            if (location == kNoValue) {
                // Without a location the operand comes straight from memory, which only a Load
                // marked as a memory operand permits.
                const IrInstruction& source = code_[value];
                if (source.opcode != IrOp_Load || !immutable(value))
                    fail(i, "operand " + std::to_string(k) + " is read from memory but cannot be");
            } else if (!holds(path, location, value)) {
                fail(i, "operand " + std::to_string(k) + " (value " + std::to_string(value) + ") is not in location " +
                            std::to_string(location));
            }
        }
        if ((traits & BackendOpTraits_TwoAddress) && ins.sourceRegister[0] != ins.resultRegister)
            fail(i, "a two-address result not formed in its first operand");
        // Locations from registerCount_ upwards are stack slots. With 8 registers, a result in
        // location 7 passes and one in 8 fails, while operands may be read from either.
        if (ins.resultRegister != kNoValue && ins.resultRegister >= registerCount_)
            fail(i, "a result in a stack slot");
        if (backend_ == BackendKind::Neon) checkNeonResult(i);
    }

    // The operands each encoding reads after it has begun writing d.
    void checkNeonResult(uint32_t i) {
        const IrInstruction& ins = code_[i];
        const uint32_t d = ins.resultRegister;
        const uint32_t* s = ins.sourceRegister;
        bool clash = false;
        switch (ins.opcode) {
        case IrOp_Select:
            // With operands in registers 1, 2 and 3, a result in 1 passes and one in 2 or 3 fails.
            // If the last two operands share a register, the result may share it too.
            clash = s[1] != s[2] && (d == s[1] || d == s[2]);
            break;
        case IrOp_Swizzle:
            clash = d == s[0] && (ins.immediate == 1 || ins.immediate == 2 || ins.immediate == 3 ||
                                  ins.immediate == 64);
            break;
        case IrOp_ShiftLeftVariable:
            clash = d == s[0];
            break;
        default:
            break;
        }
        if (clash) fail(i, "a result shares the register of an operand its encoding reads after writing it");
    }

    void follow(Path& path) {
        while (path.pc < code_.size() && error_.empty()) {
            const uint32_t i = path.pc;
            // Clearing the flag here limits the skipped moves to the LoopBegin just jumped to; the
            // moves inside the body run again on every pass.
            const bool resumed = std::exchange(path.resumed, false);
            if (!resumed) applyMoves(path, i);
            const IrInstruction& ins = code_[i];
            // Moves placed before such an instruction still count, but it reads nothing and leaves
            // no result.
            if (ins.flags & IrFlag_NoCode) {
                ++path.pc;
                continue;
            }
            checkReads(path, i);
            switch (ins.opcode) {
            case IrOp_LoopBegin:
                if (!resumed) path.loops.push_back({i, 1});
                ++path.pc;
                continue;
            case IrOp_LoopEnd:
                // The path ends here instead of falling out of the loop; code after the loop is
                // reached only through the exits queued by leave().
                if (path.loops.empty() || path.loops.back().pass >= kPassesPerLoop) return;
                ++path.loops.back().pass;
                path.pc = path.loops.back().begin;
                path.resumed = true;
                continue;
            case IrOp_BreakIf:
                leave(path, ins.immediate);
                ++path.pc;
                continue;
            default:
                break;
            }
            if (ins.resultRegister != kNoValue) {
                // A fresh number for each computation makes copies from an earlier pass stale,
                // even though they carry the same value index.
                path.versions[i] = path.nextVersion++;
                at(path, ins.resultRegister) = {i, path.versions[i]};
            }
            ++path.pc;
        }
    }

    // The exit taken: another path, after the loop the BreakIf names.
    void leave(const Path& path, uint32_t loop) {
        // Inner loops are dropped until the one with the matching immediate is on top. A break
        // naming the outer of two loops pops the inner one, then resumes after the outer loop's
        // end. If no open loop matches, no path is queued.
        Path exit = path;
        while (!exit.loops.empty() && code_[exit.loops.back().begin].immediate != loop) exit.loops.pop_back();
        if (exit.loops.empty()) return;
        exit.pc = loopEnd_[exit.loops.back().begin] + 1;
        exit.loops.pop_back();
        pending_.push_back(std::move(exit));
    }

    const std::vector<IrInstruction>& code_;
    const std::vector<RegisterMove>& moves_;
    uint32_t registerCount_;
    BackendKind backend_;
    const uint32_t* traits_;
    std::vector<uint32_t> movesFrom_; // per instruction: its first move
    std::vector<uint32_t> loopEnd_; // per LoopBegin
    std::vector<Path> pending_;
    uint32_t paths_ = 0;
    std::string error_;
};

} // namespace

std::string checkAllocation(const std::vector<IrInstruction>& code, const std::vector<RegisterMove>& moves,
                            uint32_t registerCount, BackendKind backend) {
    return AllocationWalk(code, moves, registerCount, backend).run();
}

} // namespace korvalith::testing
