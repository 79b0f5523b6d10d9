// What a function graph compiled for one node needs of its link: the link's
// inputs (renumbered UIDs, constant inputs, the inputs a function reads),
// variable slots, and the images a sampling node may name. The bytecode
// writer and the intermediate-form compiler ask it; the link's node
// translation implements it, tests give their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace korvalith::linker::dyncl {

enum VariableAccess : uint32_t { VariableAccess_Read = 0, VariableAccess_Write = 1 };

// The value-slot classes that functions raise marks of: 1 local variables,
// 2 node variables, 3 global variables and bytecode temporaries.
enum SlotClass : uint32_t { SlotClass_Local = 1, SlotClass_Node = 2, SlotClass_Global = 3 };

class FunctionContext {
public:
    virtual ~FunctionContext() = default;

    // The link-wide UID of an input a graph names by its assembly UID.
    virtual uint32_t translateInputUid(uint32_t assemblyUid) = 0;
    // The four value words of an input the link made constant; nothing when
    // the input is read at run time.
    virtual std::optional<std::array<uint32_t, 4>> constantInput(uint32_t linkUid) = 0;
    // The function reads the input at run time.
    virtual void noteInputRead(uint32_t linkUid) = 0;
    // The class-1 slot of local variable `variable` for one access.
    virtual uint32_t localSlot(VariableAccess access, uint32_t variable) = 0;
    // The function uses word `slot` of a slot class; raises its mark.
    virtual void noteSlotUse(SlotClass slotClass, uint32_t slot) = 0;
    // The descriptor word of the image a sampling node names by index (bit
    // 0 colour, bits 20-21 bit depth); nothing when it names no image.
    virtual std::optional<uint32_t> imageDescriptor(uint32_t imageIndex) = 0;
    // The dense binding of that image for the function being compiled: the
    // first request of an image gives it the next number.
    virtual uint32_t bindImage(uint32_t imageIndex) = 0;
};

} // namespace korvalith::linker::dyncl
