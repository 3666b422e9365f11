// The vdir store's functions that call libical or ICU, as one table. The
// Linux program does not link the two libraries: it loads them, with these
// functions, from a module of its own when a run first calls one
// (vdir_reading_loaded.cpp), so that a run answered from the index alone
// never pays for loading them, which costs it more than the answer. Tests,
// fuzzers and the static build link them in (vdir_reading_linked.cpp).
#pragma once

#include <cstdint>

#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_todo.h"
#include "ek/unicode.h"

namespace ek::vdir {

struct Reading {
    uint32_t size;  // of the table, as the module was built
    decltype(&vdir::readEvents) readEvents;
    decltype(&vdir::mayHoldEvents) mayHoldEvents;
    decltype(&vdir::newEventText) newEventText;
    decltype(&vdir::eventIdentity) eventIdentity;
    decltype(&vdir::storable) storable;
    decltype(&vdir::readReminder) readReminder;
    decltype(&vdir::todoOf) todoOf;
    decltype(&vdir::completedText) completedText;
    decltype(&vdir::newTodoText) newTodoText;
    decltype(&vdir::knowsZone) knowsZone;
    decltype(&vdir::componentsInstant) componentsInstant;
    decltype(&ek::composed) composed;
    decltype(&ek::charactersEnd) charactersEnd;
};

}  // namespace ek::vdir

// The module's table.
extern "C" const ek::vdir::Reading* tovrin_ek_reading();
