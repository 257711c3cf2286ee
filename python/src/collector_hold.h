// Holding off the cyclic garbage collector while a thread builds many new
// objects that cannot be garbage yet.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ruvonex::python {

// Disables the collector when created and enables it again when it goes
// away, when it was enabled before. Building a batch's tens of thousands of
// result dicts and lists otherwise runs a young collection every few hundred
// of them, and promotes them all to the old generation, whose growth then
// sets off collections of the whole heap. Held only while its thread holds
// the interpreter lock: release() before letting the lock go and hold()
// after taking it back, so other threads run with the collector as they
// left it. Does nothing on Pythons before 3.10, which cannot disable it
// from C.
//
// Held off, the collector still counts the new objects, and the first
// allocation after the hold sets off a young collection that walks them all
// while they are alive: a batch's caller pays for it right after the batch
// returns. collect_young() lets the holder run that collection earlier, at
// a moment it would otherwise spend waiting.
class CollectorHold {
 public:
  CollectorHold() noexcept { hold(); }
  CollectorHold(const CollectorHold&) = delete;
  CollectorHold& operator=(const CollectorHold&) = delete;
  ~CollectorHold() { release(); }

  void hold() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (!held_) {
      held_ = true;
      reenable_ = PyGC_Disable() != 0;
    }
#endif
  }
  // Runs a collection of the youngest generation now (gc.collect(0)), when
  // the collector is held and was enabled before; does nothing otherwise.
  // Call with the interpreter lock held. An error of the collection itself
  // is reported as unraisable, as the collector reports its own.
  void collect_young() noexcept;

  void release() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (held_) {
      held_ = false;
      if (reenable_) PyGC_Enable();
    }
#endif
  }

 private:
  bool held_ = false;
  bool reenable_ = false;
};

}  // namespace ruvonex::python
