// et263_crypt: keyless reorderings of the head of a datagram. Each is its
// own inverse, so sender and receiver run the same operation; the type is
// read once, when the process's one transform object is made.
#include "crypt/crypt.h"

#include "crypt/crypt_int.h"
#include "runtime/klog.h"
#include "runtime/options.h"

#include <cstdlib>

// The covered length L of the first bytes, or -1 when the depth is too small.
static int covered_16(int length, int depth);
static int covered_8(int length, int depth);
static void release(struct et263_transform *t);
static int convert_16(struct et263_transform *t, char *data, int length, int depth);
static int convert_8(struct et263_transform *t, char *data, int length, int depth);
static int parity_exchange_16(struct et263_transform *t, char *data, int length, int depth);
static int parity_exchange_8(struct et263_transform *t, char *data, int length, int depth);

// release, transform, inverse (the same reordering)
const struct et263_ops convert_16_ops = {release, convert_16, convert_16};
const struct et263_ops convert_8_ops = {release, convert_8, convert_8};
const struct et263_ops parity_exchange_16_ops = {release, parity_exchange_16, parity_exchange_16};
const struct et263_ops parity_exchange_8_ops = {release, parity_exchange_8, parity_exchange_8};

static struct et263_transform *encryptent;

static int covered_16(int length, int depth)
{
    if (depth <= 3)
        return -1;
    if (length <= 3)
        return 0;
    int l = length < depth ? length : depth;
    return l - l % 4;
}

static int covered_8(int length, int depth)
{
    if (depth <= 1)
        return -1;
    if (length <= 1)
        return 0;
    int l = length < depth ? length : depth;
    return l - l % 2;
}

static void release(struct et263_transform *t)
{
    free(t);
}

static void swap_bytes(char *a, char *b)
{
    char c = *a;
    *a = *b;
    *b = c;
}

// Two-byte units u0 .. uk become uk .. u0; a unit keeps its byte order.
static int convert_16(struct et263_transform *, char *data, int length, int depth)
{
    int l = covered_16(length, depth);
    if (l < 0)
        return -1;
    for (int lo = 0, hi = l - 2; lo < hi; lo += 2, hi -= 2) {
        swap_bytes(&data[lo], &data[hi]);
        swap_bytes(&data[lo + 1], &data[hi + 1]);
    }
    return 0;
}

static int convert_8(struct et263_transform *, char *data, int length, int depth)
{
    int l = covered_8(length, depth);
    if (l < 0)
        return -1;
    for (int lo = 0, hi = l - 1; lo < hi; lo++, hi--)
        swap_bytes(&data[lo], &data[hi]);
    return 0;
}

// a b c d becomes c d a b in every group of four.
static int parity_exchange_16(struct et263_transform *, char *data, int length, int depth)
{
    int l = covered_16(length, depth);
    if (l < 0)
        return -1;
    for (int n = 0; n < l; n += 4) {
        swap_bytes(&data[n], &data[n + 2]);
        swap_bytes(&data[n + 1], &data[n + 3]);
    }
    return 0;
}

// a b becomes b a in every pair.
static int parity_exchange_8(struct et263_transform *, char *data, int length, int depth)
{
    int l = covered_8(length, depth);
    if (l < 0)
        return -1;
    for (int n = 0; n < l; n += 2)
        swap_bytes(&data[n], &data[n + 1]);
    return 0;
}

static struct et263_transform *create(const struct et263_ops *ops)
{
    struct et263_transform *t = (struct et263_transform *)malloc(sizeof(*t));
    if (t != nullptr)
        t->ops = ops;
    return t;
}

struct et263_transform *create_convert_16(void)
{
    return create(&convert_16_ops);
}

struct et263_transform *create_convert_8(void)
{
    return create(&convert_8_ops);
}

struct et263_transform *create_parity_exchange_16(void)
{
    return create(&parity_exchange_16_ops);
}

struct et263_transform *create_parity_exchange_8(void)
{
    return create(&parity_exchange_8_ops);
}

void et263_crypt(char *buf, int length)
{
    if (!gi_et263_crypt || buf == nullptr)
        return;
    if (encryptent == nullptr) {
        switch (gi_et263_crypt_t) {
        case 2:
            encryptent = create_convert_8();
            break;
        case 3:
            encryptent = create_parity_exchange_16();
            break;
        case 4:
            encryptent = create_parity_exchange_8();
            break;
        default:
            encryptent = create_convert_16();
            break;
        }
        if (encryptent == nullptr) {
            kwarn("%s:%s:%d: System error(%m)", __FILE__, __func__, __LINE__);
            return;
        }
    }
    encryptent->ops->transform(encryptent, buf, length, gi_et263_crypt_l);
}

void et263_reset(void)
{
    if (encryptent != nullptr)
        encryptent->ops->release(encryptent);
    encryptent = nullptr;
}
