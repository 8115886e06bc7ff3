// Compressed radix tree; the node encoding is described in rax.h.
#include "rax.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static char raxNotFoundText[] = "rax-not-found-pointer";
void *raxNotFound = (void *)raxNotFoundText;

// A violated invariant means memory corruption or a bug in this file; stop
// with the failing expression rather than walk a broken tree.
[[noreturn]] static void raxAssertFail(const char *expr, const char *file, int line) {
  fprintf(stderr, "rax assertion failed: %s (%s:%d)\n", expr, file, line);
  abort();
}
#define raxAssert(e) ((e) ? (void)0 : raxAssertFail(#e, __FILE__, __LINE__))
// For checks whose line names the tree by its interface name ("rax") where
// this file calls the variable r.
#define raxAssertAs(e, text) ((e) ? (void)0 : raxAssertFail(text, __FILE__, __LINE__))

static long raxFailAfter_g = 0;

void raxSetFailAfter(long n) { raxFailAfter_g = n; }

long raxGetFailAfter(void) { return raxFailAfter_g; }

static void *raxMalloc(size_t size) {
  if (raxFailAfter_g > 0 && --raxFailAfter_g == 0) return nullptr;
  return malloc(size);
}

static void *raxRealloc(void *p, size_t size) {
  if (raxFailAfter_g > 0 && --raxFailAfter_g == 0) return nullptr;
  return realloc(p, size);
}

// ---- node layout ----

static constexpr size_t RAX_PTR = sizeof(void *);

static inline size_t raxPadding(size_t size) { return (RAX_PTR - ((size + 4) % RAX_PTR)) % RAX_PTR; }

static inline size_t raxNumChildren(const raxTreeNode *n) { return n->iscompr ? 1 : n->size; }

static inline raxTreeNode **raxFirstChildPtr(raxTreeNode *n) {
  return (raxTreeNode **)(n->data + n->size + raxPadding(n->size));
}

static inline bool raxHasValueSlot(const raxTreeNode *n) { return n->iskey && !n->isnull; }

static inline size_t raxNodeLen(size_t size, size_t children, bool valueSlot) {
  return sizeof(raxTreeNode) + size + raxPadding(size) + children * RAX_PTR +
         (valueSlot ? RAX_PTR : 0);
}

static inline void **raxValuePtr(raxTreeNode *n) {
  return (void **)(raxFirstChildPtr(n) + raxNumChildren(n));
}

static inline void *raxGetData(raxTreeNode *n) {
  if (!raxHasValueSlot(n)) return nullptr;
  return *raxValuePtr(n);
}

// One allocation holding the whole node. children may be null for a leaf.
static raxTreeNode *raxNewNode(bool compr, const unsigned char *bytes, size_t size,
                               raxTreeNode *const *children, bool iskey, bool isnull,
                               void *value) {
  size_t nc = compr ? 1 : size;
  bool slot = iskey && !isnull;
  raxTreeNode *n = (raxTreeNode *)raxMalloc(raxNodeLen(size, nc, slot));
  if (!n) return nullptr;
  n->iskey = iskey;
  n->isnull = iskey && isnull;
  n->iscompr = compr;
  n->size = (uint32_t)size;
  if (size && bytes) memcpy(n->data, bytes, size);
  memset(n->data + size, 0, raxPadding(size));
  raxTreeNode **ch = raxFirstChildPtr(n);
  for (size_t k = 0; k < nc; k++) ch[k] = children ? children[k] : nullptr;
  if (slot) *raxValuePtr(n) = value;
  return n;
}

static raxTreeNode *raxNewLeaf(void) {
  return raxNewNode(false, nullptr, 0, nullptr, false, false, nullptr);
}

// Makes n a key holding value. Returns the node to link in its place (n
// itself or a larger copy; n is then freed), or null when memory is short
// (n unchanged). A null value needs no slot, so it never allocates.
static raxTreeNode *raxWithValue(raxTreeNode *n, void *value) {
  if (!value) {
    n->iskey = 1;
    n->isnull = 1;  // an existing slot just becomes dead bytes
    return n;
  }
  if (raxHasValueSlot(n)) {
    *raxValuePtr(n) = value;
    return n;
  }
  raxTreeNode *nn = raxNewNode(n->iscompr, n->data, n->size, raxFirstChildPtr(n), true, false,
                               value);
  if (!nn) return nullptr;
  free(n);
  return nn;
}

// Adds edge byte c to the normal node n at its sorted place with a new empty
// child. Returns the replacement of n (n freed) and the child and the link
// to it, or null when memory is short (nothing changed).
static raxTreeNode *raxAddChild(raxTreeNode *n, unsigned char c, raxTreeNode **child_out,
                                raxTreeNode ***childlink_out) {
  raxAssert(n->iscompr == 0);
  raxTreeNode *child = raxNewLeaf();
  if (!child) return nullptr;
  size_t size = n->size;
  size_t pos = 0;
  while (pos < size && n->data[pos] < c) pos++;
  unsigned char bytes[256];
  raxTreeNode *children[256];
  raxTreeNode **old = raxFirstChildPtr(n);
  memcpy(bytes, n->data, pos);
  bytes[pos] = c;
  memcpy(bytes + pos + 1, n->data + pos, size - pos);
  for (size_t k = 0; k < pos; k++) children[k] = old[k];
  children[pos] = child;
  for (size_t k = pos; k < size; k++) children[k + 1] = old[k];
  raxTreeNode *nn = raxNewNode(false, bytes, size + 1, children, n->iskey, n->isnull,
                               raxGetData(n));
  if (!nn) {
    free(child);
    return nullptr;
  }
  free(n);
  *child_out = child;
  *childlink_out = &raxFirstChildPtr(nn)[pos];
  return nn;
}

// Turns the empty leaf n into a compressed node holding s with a new empty
// child; the same contract as raxAddChild.
static raxTreeNode *raxCompressNode(raxTreeNode *n, const unsigned char *s, size_t len,
                                    raxTreeNode **child_out) {
  raxAssert(n->size == 0 && n->iscompr == 0);
  raxTreeNode *child = raxNewLeaf();
  if (!child) return nullptr;
  raxTreeNode *nn = raxNewNode(true, s, len, &child, n->iskey, n->isnull, raxGetData(n));
  if (!nn) {
    free(child);
    return nullptr;
  }
  free(n);
  *child_out = child;
  return nn;
}

// Removes the link to child from p, in place (nodes only shrink in place, so
// no parent link changes and nothing can fail). A compressed p becomes a
// node with no children.
static void raxUnlinkChild(raxTreeNode *p, uintptr_t child) {
  bool slot = raxHasValueSlot(p);
  void *value = raxGetData(p);
  if (p->iscompr) {
    p->iscompr = 0;
    p->size = 0;
  } else {
    size_t n = p->size;
    raxTreeNode **old = raxFirstChildPtr(p);
    raxTreeNode *children[256];
    size_t e = n, m = 0;
    for (size_t k = 0; k < n; k++) {
      if ((uintptr_t)old[k] == child && e == n)
        e = k;
      else
        children[m++] = old[k];
    }
    raxAssert(e < n);
    memmove(p->data + e, p->data + e + 1, n - e - 1);
    p->size = (uint32_t)(n - 1);
    memset(p->data + p->size, 0, raxPadding(p->size));
    memcpy(raxFirstChildPtr(p), children, m * RAX_PTR);
  }
  if (slot) *raxValuePtr(p) = value;
}

// ---- parent stack ----

static void raxStackInit(raxStack *ts) {
  ts->stack = ts->static_items;
  ts->items = 0;
  ts->maxitems = RAX_STACK_STATIC_ITEMS;
  ts->oom = 0;
}

static bool raxStackPush(raxStack *ts, void *p) {
  if (ts->items == ts->maxitems) {
    void **grown;
    if (ts->stack == ts->static_items) {
      grown = (void **)raxMalloc(sizeof(void *) * ts->maxitems * 2);
      if (grown) memcpy(grown, ts->stack, sizeof(void *) * ts->maxitems);
    } else {
      grown = (void **)raxRealloc(ts->stack, sizeof(void *) * ts->maxitems * 2);
    }
    if (!grown) {
      ts->oom = 1;
      errno = ENOMEM;
      return false;
    }
    ts->stack = grown;
    ts->maxitems *= 2;
  }
  ts->stack[ts->items++] = p;
  return true;
}

static void *raxStackPop(raxStack *ts) { return ts->items ? ts->stack[--ts->items] : nullptr; }

static void *raxStackPeek(raxStack *ts) { return ts->items ? ts->stack[ts->items - 1] : nullptr; }

static void raxStackFree(raxStack *ts) {
  if (ts->stack != ts->static_items) free(ts->stack);
  ts->stack = ts->static_items;
}

// ---- tree ----

rax *raxCreate(void) {
  rax *r = (rax *)raxMalloc(sizeof(rax));
  if (!r) return nullptr;
  r->head = raxNewLeaf();
  if (!r->head) {
    free(r);
    return nullptr;
  }
  r->numele = 0;
  r->numnodes = 1;
  return r;
}

uint64_t raxElementCount(rax *r) { return r->numele; }

// Follows s from the head. Returns the bytes consumed and the node where
// the walk stopped with the link that points at it; splitpos is the index
// inside a compressed node where the walk stopped (0 at a node boundary).
// With ts, every node passed is pushed (a failed push sets ts->oom).
static size_t raxLowWalk(rax *r, const unsigned char *s, size_t len, raxTreeNode **stopnode,
                         raxTreeNode ***plink, size_t *splitpos, raxStack *ts) {
  raxTreeNode *h = r->head;
  raxTreeNode **parentlink = &r->head;
  size_t i = 0, j = 0;
  while (h->size && i < len) {
    unsigned char *v = h->data;
    if (h->iscompr) {
      for (j = 0; j < h->size && i < len; j++, i++)
        if (v[j] != s[i]) break;
      if (j != h->size) break;
    } else {
      for (j = 0; j < h->size; j++)
        if (v[j] == s[i]) break;
      if (j == h->size) break;
      i++;
    }
    if (ts && !ts->oom) raxStackPush(ts, h);
    raxTreeNode **children = raxFirstChildPtr(h);
    size_t idx = h->iscompr ? 0 : j;
    h = children[idx];
    parentlink = &children[idx];
    j = 0;
  }
  *stopnode = h;
  if (plink) *plink = parentlink;
  if (splitpos && h->iscompr) *splitpos = j;
  else if (splitpos) *splitpos = 0;
  return i;
}

void *raxLookup(rax *r, const unsigned char *s, size_t len) {
  raxTreeNode *h;
  size_t j;
  size_t i = raxLowWalk(r, s, len, &h, nullptr, &j, nullptr);
  if (i != len || (h->iscompr && j != 0) || !h->iskey) return raxNotFound;
  return raxGetData(h);
}

int raxGenericInsert(rax *r, const unsigned char *s, size_t len, void *data, void **old,
                     int overwrite) {
  raxTreeNode *h, **parentlink;
  size_t j;
  size_t i = raxLowWalk(r, s, len, &h, &parentlink, &j, nullptr);

  if (i == len && (!h->iscompr || j == 0)) {
    if (h->iskey) {
      if (old) *old = raxGetData(h);
      if (overwrite) {
        raxTreeNode *nh = raxWithValue(h, data);
        if (!nh) {
          errno = ENOMEM;
          return 0;
        }
        *parentlink = nh;
      }
      errno = 0;
      return 0;
    }
    raxTreeNode *nh = raxWithValue(h, data);
    if (!nh) {
      errno = ENOMEM;
      return 0;
    }
    *parentlink = nh;
    r->numele++;
    return 1;
  }

  // A node created below this point is new and carries no key, so a failure
  // further down can be rolled back by removing the partial key.
  bool fresh = false;
  if (h->iscompr) {
    raxTreeNode *next = raxFirstChildPtr(h)[0];
    size_t size = h->size;
    bool hkey = h->iskey, hnull = h->isnull;
    void *hval = raxGetData(h);
    if (i == len) {
      // The key ends inside the run: cut it in two; the node after the cut
      // is where the new key ends.
      size_t postLen = size - j;
      raxTreeNode *post = raxNewNode(postLen > 1, h->data + j, postLen, &next, true,
                                     data == nullptr, data);
      raxTreeNode *pre = post ? raxNewNode(j > 1, h->data, j, &post, hkey, hnull, hval) : nullptr;
      if (!pre) {
        free(post);
        errno = ENOMEM;
        return 0;
      }
      *parentlink = pre;
      free(h);
      r->numnodes++;
      r->numele++;
      return 1;
    }
    // The key diverges at byte j of the run: the bytes before it stay in
    // front, byte j and the key's next byte become the two edges of a new
    // normal node, the bytes after j keep the old child.
    unsigned char splitByte = h->data[j];
    size_t postLen = size - j - 1;
    raxTreeNode *post = nullptr, *leaf = nullptr, *split = nullptr, *pre = nullptr;
    raxTreeNode *postNode = next;
    bool ok = true;
    if (postLen) {
      post = raxNewNode(postLen > 1, h->data + j + 1, postLen, &next, false, false, nullptr);
      postNode = post;
      ok = post != nullptr;
    }
    if (ok) ok = (leaf = raxNewLeaf()) != nullptr;
    size_t leafIdx = s[i] < splitByte ? 0 : 1;
    if (ok) {
      unsigned char edges[2];
      raxTreeNode *children[2];
      edges[leafIdx] = s[i];
      children[leafIdx] = leaf;
      edges[1 - leafIdx] = splitByte;
      children[1 - leafIdx] = postNode;
      split = raxNewNode(false, edges, 2, children, j == 0 && hkey, hnull, hval);
      ok = split != nullptr;
    }
    if (ok && j > 0) {
      pre = raxNewNode(j > 1, h->data, j, &split, hkey, hnull, hval);
      ok = pre != nullptr;
    }
    if (!ok) {
      free(post);
      free(leaf);
      free(split);
      free(pre);
      errno = ENOMEM;
      return 0;
    }
    *parentlink = pre ? pre : split;
    free(h);
    r->numnodes += (post ? 1 : 0) + 1 + 1 + (pre ? 1 : 0) - 1;
    h = leaf;
    parentlink = &raxFirstChildPtr(split)[leafIdx];
    i++;
    fresh = true;
  }

  while (i < len) {
    raxTreeNode *child, *nh;
    if (h->size == 0 && len - i > 1) {
      size_t comprsize = len - i;
      if (comprsize > RAX_NODE_MAX_SIZE) comprsize = RAX_NODE_MAX_SIZE;
      nh = raxCompressNode(h, s + i, comprsize, &child);
      if (!nh) goto oom;
      *parentlink = nh;
      parentlink = &raxFirstChildPtr(nh)[0];
      i += comprsize;
    } else {
      raxTreeNode **childlink;
      nh = raxAddChild(h, s[i], &child, &childlink);
      if (!nh) goto oom;
      *parentlink = nh;
      parentlink = childlink;
      i++;
    }
    h = child;
    fresh = true;
    r->numnodes++;
  }
  {
    raxTreeNode *nh = raxWithValue(h, data);
    if (!nh) goto oom;
    *parentlink = nh;
    r->numele++;
    return 1;
  }

oom:
  if (fresh) {
    // h is the new empty end of the partial path: make it a null key so that
    // the removal takes the whole dangling path away again.
    h->iskey = 1;
    h->isnull = 1;
    r->numele++;
    raxAssertAs(raxRemove(r, s, i, NULL) != 0, "raxRemove(rax,s,i,NULL) != 0");
  }
  errno = ENOMEM;
  return 0;
}

int raxInsertOrReplace(rax *r, const unsigned char *s, size_t len, void *data, void **old) {
  return raxGenericInsert(r, s, len, data, old, 1);
}

// The parent of target on the path of s, found by walking from the head;
// used when the parent stack could not grow. Reads only nodes above target.
static raxTreeNode *raxParentByWalk(rax *r, const unsigned char *s, size_t len,
                                    uintptr_t target) {
  raxTreeNode *h = r->head;
  size_t i = 0;
  while (h->size && i < len) {
    size_t idx = 0;
    if (h->iscompr) {
      i += h->size;
    } else {
      while (idx < h->size && h->data[idx] != s[i]) idx++;
      if (idx == h->size) return nullptr;
      i++;
    }
    raxTreeNode *next = raxFirstChildPtr(h)[idx];
    if ((uintptr_t)next == target) return h;
    h = next;
  }
  return nullptr;
}

static raxTreeNode **raxFindLink(raxTreeNode *p, raxTreeNode *child) {
  raxTreeNode **ch = raxFirstChildPtr(p);
  for (size_t k = 0; k < raxNumChildren(p); k++)
    if (ch[k] == child) return &ch[k];
  raxAssert(!"child linked from its parent");
  return nullptr;
}

int raxRemove(rax *r, const unsigned char *s, size_t len, void **old) {
  raxTreeNode *h;
  size_t j;
  raxStack ts;
  raxStackInit(&ts);
  size_t i = raxLowWalk(r, s, len, &h, nullptr, &j, &ts);
  if (i != len || (h->iscompr && j != 0) || !h->iskey) {
    raxStackFree(&ts);
    return 0;
  }
  if (old) *old = raxGetData(h);
  h->iskey = 0;
  h->isnull = 0;
  r->numele--;

  bool tryCompress = false;
  if (h->size == 0 && h != r->head) {
    // Free the leaf and every parent that only led to it.
    // Freed nodes are only ever compared by address, never read.
    uintptr_t child = (uintptr_t)h;
    raxTreeNode *parent;
    free(h);
    r->numnodes--;
    for (;;) {
      parent = ts.oom ? raxParentByWalk(r, s, len, child) : (raxTreeNode *)raxStackPop(&ts);
      raxAssert(parent != nullptr);
      if (parent == r->head || parent->iskey || (!parent->iscompr && parent->size != 1)) break;
      child = (uintptr_t)parent;
      free(parent);
      r->numnodes--;
    }
    raxUnlinkChild(parent, child);
    h = parent;
    tryCompress = raxNumChildren(h) == 1;
  } else if (raxNumChildren(h) == 1) {
    tryCompress = true;
  }

  // Merge the chain of single-child nodes around h into one compressed
  // node. Only the chain's first node may be a key: a key ends at a node
  // boundary, so no key may fall inside the merged run. Skipped (the tree
  // stays correct, only less compact) when memory is short.
  if (tryCompress && !ts.oom) {
    while (!h->iskey && ts.items > 0 && raxNumChildren((raxTreeNode *)raxStackPeek(&ts)) == 1)
      h = (raxTreeNode *)raxStackPop(&ts);
    size_t total = h->size, count = 1;
    raxTreeNode *cur = raxFirstChildPtr(h)[0];
    while (cur->size > 0 && !cur->iskey && raxNumChildren(cur) == 1 &&
           total + cur->size <= RAX_NODE_MAX_SIZE) {
      total += cur->size;
      count++;
      cur = raxFirstChildPtr(cur)[0];
    }
    if (count > 1) {
      raxTreeNode *nn = raxNewNode(true, nullptr, total, &cur, h->iskey, h->isnull, raxGetData(h));
      if (nn) {
        raxTreeNode **link = ts.items ? raxFindLink((raxTreeNode *)raxStackPeek(&ts), h) : &r->head;
        size_t off = 0;
        raxTreeNode *n = h;
        while (n != cur) {
          raxTreeNode *nextn = raxFirstChildPtr(n)[0];
          memcpy(nn->data + off, n->data, n->size);
          off += n->size;
          free(n);
          n = nextn;
        }
        *link = nn;
        r->numnodes -= count - 1;
      }
    }
  }
  raxStackFree(&ts);
  return 1;
}

static void raxFreeNodes(rax *r, raxTreeNode *n) {
  raxTreeNode **ch = raxFirstChildPtr(n);
  for (size_t k = 0; k < raxNumChildren(n); k++) raxFreeNodes(r, ch[k]);
  free(n);
  r->numnodes--;
}

void raxFreeWithCallback(rax *r) {
  raxFreeNodes(r, r->head);
  raxAssertAs(r->numnodes == 0, "rax->numnodes == 0");
  free(r);
}

// ---- cursor ----

void raxIteratorInit(raxCursor *it, rax *rt) {
  it->flags = RAX_ITER_EOF;
  it->rt = rt;
  it->key = it->key_static_string;
  it->data = nullptr;
  it->key_len = 0;
  it->key_max = RAX_ITER_STATIC_LEN;
  it->node = nullptr;
  raxStackInit(&it->stack);
  it->spare = nullptr;
}

void raxIteratorRelease(raxCursor *it) {
  if (it->key != it->key_static_string) free(it->key);
  it->key = it->key_static_string;
  it->key_max = RAX_ITER_STATIC_LEN;
  raxStackFree(&it->stack);
}

static bool raxIterAddChars(raxCursor *it, const unsigned char *s, size_t len) {
  if (it->key_len + len > it->key_max) {
    size_t newMax = (it->key_len + len) * 2;
    unsigned char *nk;
    if (it->key == it->key_static_string) {
      nk = (unsigned char *)raxMalloc(newMax);
      if (nk) memcpy(nk, it->key, it->key_len);
    } else {
      nk = (unsigned char *)raxRealloc(it->key, newMax);
    }
    if (!nk) {
      errno = ENOMEM;
      return false;
    }
    it->key = nk;
    it->key_max = newMax;
  }
  memcpy(it->key + it->key_len, s, len);
  it->key_len += len;
  return true;
}

// Moves down from it->node into child k, appending the edge's bytes.
static bool raxIterDown(raxCursor *it, size_t k) {
  raxTreeNode *n = it->node;
  if (!raxIterAddChars(it, n->iscompr ? n->data : n->data + k, n->iscompr ? n->size : 1))
    return false;
  if (!raxStackPush(&it->stack, n)) {
    it->key_len -= n->iscompr ? n->size : 1;
    return false;
  }
  it->node = raxFirstChildPtr(n)[k];
  return true;
}

static void raxIterSetCurrent(raxCursor *it) { it->data = raxGetData(it->node); }

// To the next key in byte order after it->node's own key; with noDescend
// also past everything below it->node. Sets EOF when there is none.
// Returns false when memory ran out (the cursor is then at EOF).
static bool raxIterNextStep(raxCursor *it, bool noDescend) {
  for (;;) {
    if (!noDescend && raxNumChildren(it->node) > 0) {
      if (!raxIterDown(it, 0)) {
        it->flags |= RAX_ITER_EOF;
        return false;
      }
      if (it->node->iskey) {
        raxIterSetCurrent(it);
        return true;
      }
      continue;
    }
    noDescend = false;
    for (;;) {
      if (it->stack.items == 0) {
        it->flags |= RAX_ITER_EOF;
        return true;
      }
      raxTreeNode *p = (raxTreeNode *)raxStackPop(&it->stack);
      if (p->iscompr) {
        it->key_len -= p->size;
        it->node = p;
        continue;
      }
      unsigned char came = it->key[it->key_len - 1];
      it->key_len--;
      size_t k = 0;
      while (k < p->size && p->data[k] <= came) k++;
      it->node = p;
      if (k == p->size) continue;
      raxIterDown(it, k);  // room for the byte and the entry was just freed
      if (it->node->iskey) {
        raxIterSetCurrent(it);
        return true;
      }
      break;
    }
  }
}

// Down the greatest edges to the last key below (or at) it->node.
static bool raxIterDescendToLast(raxCursor *it) {
  while (it->node->size > 0) {
    if (!raxIterDown(it, raxNumChildren(it->node) - 1)) {
      it->flags |= RAX_ITER_EOF;
      return false;
    }
  }
  raxAssert(it->node->iskey);
  raxIterSetCurrent(it);
  return true;
}

// To the last key before it->node and everything below it; EOF when none.
static bool raxIterPrevStep(raxCursor *it) {
  for (;;) {
    if (it->stack.items == 0) {
      it->flags |= RAX_ITER_EOF;
      return true;
    }
    raxTreeNode *p = (raxTreeNode *)raxStackPop(&it->stack);
    if (p->iscompr) {
      it->key_len -= p->size;
      it->node = p;
      if (p->iskey) {
        raxIterSetCurrent(it);
        return true;
      }
      continue;
    }
    unsigned char came = it->key[it->key_len - 1];
    it->key_len--;
    size_t k = p->size;
    while (k > 0 && p->data[k - 1] >= came) k--;
    it->node = p;
    if (k == 0) {
      if (p->iskey) {
        raxIterSetCurrent(it);
        return true;
      }
      continue;
    }
    raxIterDown(it, k - 1);
    return raxIterDescendToLast(it);
  }
}

int raxSeek(raxCursor *it, const char *op, const unsigned char *ele, size_t len) {
  bool eq = false, lt = false, gt = false, first = false, last = false;
  it->stack.items = 0;
  it->stack.oom = 0;
  it->key_len = 0;
  it->node = nullptr;
  it->data = nullptr;
  it->flags = RAX_ITER_JUST_SEEKED;
  if (op[0] == '^' && op[1] == '\0') {
    first = true;
  } else if (op[0] == '$' && op[1] == '\0') {
    last = true;
  } else if (op[0] == '=' && op[1] == '\0') {
    eq = true;
  } else if ((op[0] == '>' || op[0] == '<') && (op[1] == '\0' || (op[1] == '=' && op[2] == '\0'))) {
    gt = op[0] == '>';
    lt = op[0] == '<';
    eq = op[1] == '=';
  } else {
    it->flags = RAX_ITER_EOF;
    errno = 0;
    return 0;
  }
  if (it->rt->numele == 0) {
    it->flags = RAX_ITER_EOF;
    return 1;
  }
  if (first) return raxSeek(it, ">=", nullptr, 0);
  it->node = it->rt->head;
  if (last) {
    if (!raxIterDescendToLast(it)) goto oom;
    return 1;
  }

  {
    raxTreeNode *h = it->rt->head;
    size_t i = 0, j = 0;
    while (h->size && i < len) {
      if (h->iscompr) {
        for (j = 0; j < h->size && i < len; j++, i++)
          if (h->data[j] != ele[i]) break;
        if (j != h->size) break;
      } else {
        for (j = 0; j < h->size; j++)
          if (h->data[j] == ele[i]) break;
        if (j == h->size) break;
        i++;
      }
      it->node = h;
      if (!raxIterDown(it, h->iscompr ? 0 : j)) goto oom;
      h = it->node;
      j = 0;
    }
    it->node = h;
    bool boundary = i == len && (!h->iscompr || j == 0);

    if (eq && !gt && !lt) {
      if (boundary && h->iskey)
        raxIterSetCurrent(it);
      else
        it->flags = RAX_ITER_EOF;
      return 1;
    }
    bool ok;
    if (boundary) {
      // h's path is the sought key itself.
      if (eq && h->iskey) {
        raxIterSetCurrent(it);
        return 1;
      }
      ok = gt ? raxIterNextStep(it, false) : raxIterPrevStep(it);
    } else if (h->iscompr) {
      // Stopped inside a run: the sought key sorts before everything below
      // h when it ended or has the smaller byte there, else after it all.
      // h's own key is a proper prefix of it, so smaller.
      bool soughtSmaller = i == len || ele[i] < h->data[j];
      if (soughtSmaller) {
        if (gt) {
          ok = raxIterNextStep(it, false);
        } else if (h->iskey) {
          raxIterSetCurrent(it);
          ok = true;
        } else {
          ok = raxIterPrevStep(it);
        }
      } else {
        ok = gt ? raxIterNextStep(it, true) : raxIterDescendToLast(it);
      }
    } else if (h->size == 0) {
      // A leaf whose key is a proper prefix of the sought one.
      if (gt) {
        ok = raxIterNextStep(it, true);
      } else {
        raxIterSetCurrent(it);
        ok = true;
      }
    } else {
      // A normal node without the sought key's next byte among its edges.
      unsigned char c = ele[i];
      if (gt) {
        size_t k = 0;
        while (k < h->size && h->data[k] < c) k++;
        if (k < h->size) {
          ok = raxIterDown(it, k);
          if (ok && it->node->iskey)
            raxIterSetCurrent(it);
          else if (ok)
            ok = raxIterNextStep(it, false);
        } else {
          ok = raxIterNextStep(it, true);
        }
      } else {
        size_t k = h->size;
        while (k > 0 && h->data[k - 1] > c) k--;
        if (k > 0) {
          ok = raxIterDown(it, k - 1) && raxIterDescendToLast(it);
        } else if (h->iskey) {
          raxIterSetCurrent(it);
          ok = true;
        } else {
          ok = raxIterPrevStep(it);
        }
      }
    }
    if (!ok) goto oom;
    return 1;
  }

oom:
  it->flags = RAX_ITER_EOF;
  errno = ENOMEM;
  return 0;
}

// One move of the cursor, forward or back: 1 on an element; 0 at the end
// (errno 0) or out of memory (errno ENOMEM). A fresh seek already stands
// on its element, so the first move only consumes it.
static int raxIteratorMove(raxCursor *it, bool forward) {
  if (it->flags & RAX_ITER_EOF) {
    errno = 0;
    return 0;
  }
  if (it->flags & RAX_ITER_JUST_SEEKED) {
    it->flags &= ~RAX_ITER_JUST_SEEKED;
    return 1;
  }
  if (!(forward ? raxIterNextStep(it, false) : raxIterPrevStep(it))) {
    errno = ENOMEM;
    return 0;
  }
  if (it->flags & RAX_ITER_EOF) {
    errno = 0;
    return 0;
  }
  return 1;
}

int raxIteratorNext(raxCursor *it) { return raxIteratorMove(it, true); }

int raxIteratorPrev(raxCursor *it) { return raxIteratorMove(it, false); }

// ---- test aids ----

static uint64_t raxDebugCheckNode(rax *r, raxTreeNode *n, bool isHead, char *err, size_t errlen) {
  if (n->size == 0 && !n->iskey && !(isHead && r->numele == 0)) {
    snprintf(err, errlen, "leaf without key");
    return 0;
  }
  if (n->iscompr && n->size == 0) {
    snprintf(err, errlen, "empty compressed node");
    return 0;
  }
  if (!n->iscompr)
    for (size_t k = 1; k < n->size; k++)
      if (n->data[k - 1] >= n->data[k]) {
        snprintf(err, errlen, "edges out of order");
        return 0;
      }
  uint64_t count = 1;
  raxTreeNode **ch = raxFirstChildPtr(n);
  for (size_t k = 0; k < raxNumChildren(n); k++) {
    uint64_t c = raxDebugCheckNode(r, ch[k], false, err, errlen);
    if (!c) return 0;
    count += c;
  }
  return count;
}

uint64_t raxDebugCheck(rax *r, char *err, size_t errlen) {
  if (errlen) err[0] = '\0';
  uint64_t count = raxDebugCheckNode(r, r->head, true, err, errlen);
  if (count && count != r->numnodes) {
    snprintf(err, errlen, "numnodes %llu but %llu nodes found", (unsigned long long)r->numnodes,
             (unsigned long long)count);
    return 0;
  }
  return count;
}

static void raxDebugPut(char *buf, size_t buflen, size_t *pos, const char *s, size_t len) {
  for (size_t k = 0; k < len; k++, (*pos)++)
    if (*pos + 1 < buflen) buf[*pos] = s[k];
}

static void raxDebugDumpNode(raxTreeNode *n, char *buf, size_t buflen, size_t *pos) {
  if (n->iskey) raxDebugPut(buf, buflen, pos, "=", 1);
  raxTreeNode **ch = raxFirstChildPtr(n);
  if (n->iscompr) {
    raxDebugPut(buf, buflen, pos, "\"", 1);
    raxDebugPut(buf, buflen, pos, (const char *)n->data, n->size);
    raxDebugPut(buf, buflen, pos, "\"", 1);
    raxDebugDumpNode(ch[0], buf, buflen, pos);
  } else if (n->size == 0) {
    raxDebugPut(buf, buflen, pos, "()", 2);
  } else {
    raxDebugPut(buf, buflen, pos, "[", 1);
    for (size_t k = 0; k < n->size; k++) {
      if (k) raxDebugPut(buf, buflen, pos, ",", 1);
      raxDebugPut(buf, buflen, pos, (const char *)&n->data[k], 1);
      raxDebugPut(buf, buflen, pos, ":", 1);
      raxDebugDumpNode(ch[k], buf, buflen, pos);
    }
    raxDebugPut(buf, buflen, pos, "]", 1);
  }
}

size_t raxDebugDump(rax *r, char *buf, size_t buflen) {
  size_t pos = 0;
  raxDebugDumpNode(r->head, buf, buflen, &pos);
  if (buflen) buf[pos < buflen ? pos : buflen - 1] = '\0';
  return pos;
}
