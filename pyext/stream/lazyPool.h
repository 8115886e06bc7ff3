#pragma once
// The released objects of one lazy stream class, kept for the next records.
//
// A stream delivers hundreds of thousands of records a second, each in a
// new object of its class, and most are dropped right after their callback
// or their try_recv. The object is larger than the interpreter's small
// blocks (the record keeps its payload inline), so each one was a malloc
// and a free, the allocation's memset of the whole object on top, and with
// asyncio a free on the event loop's thread of memory that the handler
// thread allocated. Released objects of the exact class go to this list
// instead (their record destroyed) and the next record is built into one.
// The classes take no part in cycle collection, so an object is plain
// memory of the interpreter's allocator (what their types' own allocation
// would give) with the header that PyObject_Init writes.
//
// Every use is under the interpreter lock, which is all the locking the
// list needs. It keeps at most kKeep objects (about a megabyte for the
// largest class): enough for an asyncio thread's batches out on their
// loops; past that an object goes back to the allocator. The objects kept
// are never handed back to it (the list lives as long as the process).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#include "glue/pyclass.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py {

template <const auto &T>
using LazyObject = cell_object<stream::LazyRecord<T>>;

template <const auto &T>
class LazyPool {
 public:
  using Object = LazyObject<T>;
  static constexpr std::size_t kKeep = 1024;

  // A new object of `spec`'s class holding `record`, or null with the
  // host's error set. Lock held.
  static PyObject *create(class_spec &spec, stream::LazyRecord<T> &&record) {
    if (count_ == 0) return alloc<LazyObject<T>>(type_of(spec), std::move(record));
    LazyObject<T> *room = take_room();
    new (&room->value) stream::LazyRecord<T>(std::move(record));  // does not throw
    return adopt(spec, room);
  }

  // Room for one object of the class (a kept object, or new memory) that
  // a record is then built into without the lock, and made an object by
  // adopt(); null when the allocator has none (no error set). Lock held.
  static LazyObject<T> *take_room() {
    if (count_) return reinterpret_cast<LazyObject<T> *>(kept_[--count_]);
    return static_cast<LazyObject<T> *>(PyObject_Malloc(sizeof(LazyObject<T>)));
  }
  // Asks for the lines of `room` for writing: a batch's rooms are as many
  // as its records, and with the channel's records they overflow the
  // core's own cache, so each one is asked for a few records before the
  // record is built into it.
  static void prefetch_room(const Object *room) {
    const auto *at = reinterpret_cast<const char *>(room);
    for (std::size_t b = 0; b < sizeof(Object); b += stream::kCacheLine) __builtin_prefetch(at + b, 1, 3);
    __builtin_prefetch(at + sizeof(Object) - 1, 1, 3);
  }
  // Asks for the lines that adopt() writes (the object's head and its
  // borrow word, at its two ends) for writing.
  static void prefetch_adopt(const Object *room) {
    stream::prefetch_for_write(room);
    stream::prefetch_for_write(&room->borrow_flag);
  }
  // Room that no record was built into. Lock held.
  static void give_back(LazyObject<T> *room) {
    if (count_ < kKeep) {
      kept_[count_++] = reinterpret_cast<PyObject *>(room);
    } else {
      PyObject_Free(room);
    }
  }
  // The object of `spec`'s class around the record built into `room`.
  // Lock held.
  static PyObject *adopt(class_spec &spec, LazyObject<T> *room) {
    new (&room->borrow_flag) std::atomic<std::intptr_t>(0);
    PyObject *obj = reinterpret_cast<PyObject *>(room);
    PyObject_Init(obj, type_of(spec));
    return obj;
  }

  // The class's release entry: the record is destroyed and the object
  // kept while there is room (objects of another type, which the module
  // never makes, and those past kKeep go back to the allocator). Not
  // guarded as the other entries are: nothing here throws, drops a
  // reference through `ref` or runs Python code but the type's release,
  // and the guard's bookkeeping (a thread-local looked up through the
  // module's TLS block) cost more than the rest of it, once per record.
  template <class_spec &Spec>
  static void dealloc(PyObject *self) noexcept {
    auto *o = reinterpret_cast<LazyObject<T> *>(self);
    o->value.~LazyRecord();
    PyTypeObject *type = Py_TYPE(self);
    if (type == Spec.type && count_ < kKeep) {
      kept_[count_++] = self;
    } else {
      type->tp_free(self);
    }
    Py_DECREF(type);
  }

 private:
  static inline std::array<PyObject *, kKeep> kept_{};
  static inline std::size_t count_ = 0;
};

}  // namespace velvona::py
