// Compressed radix tree mapping byte strings to opaque pointers, the one
// container behind the subscription storage and the topic dispatch tables.
// Depends on the C++ standard library only.
//
// Node encoding. A raxTreeNode is one malloc'd block: a 32-bit header
// (iskey, isnull, iscompr, 29-bit size) followed by `size` bytes, padding up
// to pointer alignment, the child links and, when the node is a key with a
// non-null value, one value slot. The bytes of a node are the edges leaving
// it: in a normal node each byte is the first byte of one child's edge, kept
// in ascending order, with one child link per byte in the same order; in a
// compressed node (iscompr) the bytes are one run consumed in sequence and
// there is exactly one child link. `iskey` on a node means the bytes on the
// path from the head down to (not into) the node spell a stored key; the
// value lives in the node itself, so the empty key is the head's. A node of
// size 0 is a leaf and is always a key, except the head of an empty tree.
// Removal re-merges chains of single-child nodes that carry no key into one
// compressed node, so the node count stays proportional to the distinct key
// bytes. Nodes only ever shrink in place; growth allocates a new block.
//
// Not thread-safe: a tree and its cursors belong to one owner that
// serialises every access.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct raxTreeNode {
  uint32_t iskey : 1;
  uint32_t isnull : 1;
  uint32_t iscompr : 1;
  uint32_t size : 29;
  unsigned char data[];
} raxTreeNode;

#define RAX_NODE_MAX_SIZE ((1u << 29) - 1)

typedef struct rax {
  raxTreeNode *head;
  uint64_t numele;
  uint64_t numnodes;
} rax;

// Returned by raxLookup when the key is absent; never a stored value.
extern void *raxNotFound;

#define RAX_ITER_STATIC_LEN 128
#define RAX_STACK_STATIC_ITEMS 32

typedef struct raxStack {
  void **stack;  // points at static_items or at a heap array
  size_t items;
  size_t maxitems;
  void *static_items[RAX_STACK_STATIC_ITEMS];
  int oom;
} raxStack;

#define RAX_ITER_JUST_SEEKED (1 << 0)
#define RAX_ITER_EOF (1 << 1)

typedef struct raxCursor {
  int flags;
  rax *rt;
  unsigned char *key;  // key_static_string or a heap buffer
  void *data;
  size_t key_len;
  size_t key_max;
  unsigned char key_static_string[RAX_ITER_STATIC_LEN];
  raxTreeNode *node;
  raxStack stack;  // parents of node, head first
  void *spare;
} raxCursor;

// Compatibility name used by callers that think of it as an iterator.
typedef raxCursor raxIterator;

rax *raxCreate(void);
// 1 added; 0 existed (value replaced when overwrite, old value through
// old, errno 0) or out of memory (errno ENOMEM, tree unchanged).
int raxGenericInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old,
                     int overwrite);
int raxInsertOrReplace(rax *rax, const unsigned char *s, size_t len, void *data, void **old);
// 1 removed (value through old), 0 not present.
int raxRemove(rax *rax, const unsigned char *s, size_t len, void **old);
void *raxLookup(rax *rax, const unsigned char *s, size_t len);
// Frees the nodes and the tree; the values are the owner's to free first.
void raxFreeWithCallback(rax *rax);
uint64_t raxElementCount(rax *rax);

// Cursor: init (no allocation), seek ("^" "$" "=" ">=" ">" "<=" "<"), then
// next until 0, then release. 0 from seek is an unknown operator (errno 0)
// or out of memory (errno ENOMEM); 0 from next is EOF (errno 0) or out of
// memory (errno ENOMEM).
void raxIteratorInit(raxCursor *it, rax *rt);
int raxSeek(raxCursor *it, const char *op, const unsigned char *ele, size_t len);
int raxIteratorNext(raxCursor *it);
// Walks backwards: the key before the current one (or the seeked one).
int raxIteratorPrev(raxCursor *it);
void raxIteratorRelease(raxCursor *it);

// Test aids. raxDebugCheck walks every node, checks the encoding's
// invariants (sorted distinct edges, keys on leaves, the node count) and
// returns the number of nodes found, or 0 with a reason in err.
// raxDebugDump renders the shape: "bytes" for a compressed node, [c:..]
// for the edges of a normal node, () for a leaf, a leading = for a key.
uint64_t raxDebugCheck(rax *rax, char *err, size_t errlen);
size_t raxDebugDump(rax *rax, char *buf, size_t buflen);

// Test hook: when non-zero, the n-th allocation from now fails (1 = the
// next one). Counts down across every tree; process-wide, not thread-safe.
void raxSetFailAfter(long n);
// 0 once the armed failure has happened (or when none is armed).
long raxGetFailAfter(void);
