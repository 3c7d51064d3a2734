/* Library test: the kernel's A0 string, memory, conversion, sorting,
   searching and rand calls over the inputs of cases.h; the host computes
   the same words with its own C library. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "cases.h"

static char s_buf[LIB_BUF], s_buf2[LIB_BUF];

/* Compares instead of subtracting, because lib_ints holds both ends of the s32 range and
   2147483647 - (-2147483648) does not fit in an s32. */
static s32 cmp_int(const void *a, const void *b) {
  s32 x = *(const s32 *)a, y = *(const s32 *)b;
  return x < y ? -1 : x > y;
}

static void copy_str(char *dst, const char *src) {
  u32 i = 0;
  for (; src[i]; i++) dst[i] = src[i];
  dst[i] = 0;
}

static void strings(void) {
  for (u32 i = 0; i < LIB_STRING_COUNT; i++) {
    const char *s = lib_strings[i];
    u32 len = strlen(s);
    res_put(len);
    for (u32 j = 0; j < LIB_STRING_COUNT; j++) {
      const char *t = lib_strings[j];
      res_put(lib_sign(strcmp(s, t)));
      res_put(lib_sign(strncmp(s, t, 2)));
      res_put(lib_offset(strstr(s, t), s));
      u32 n = strlen(t) < len ? strlen(t) : len;
      /* One byte more than the shorter length takes in its terminator, so a prefix still differs:
         "ab" against "abc" compares 3 bytes and ends on 0 against 'c', giving -1. */
      res_put(lib_sign(memcmp(s, t, n + 1)));
      /* strcpy + strcat, strncat of 3 */
      memset(s_buf, 0x55, LIB_BUF);
      strcat(strcpy(s_buf, s), t);
      /* Hashing the whole buffer over its 0x55 fill also shows a write past the terminator. */
      res_put(lib_hash(s_buf, LIB_BUF));
      memset(s_buf, 0x55, LIB_BUF);
      strncat(strcpy(s_buf, s), t, 3);
      res_put(lib_hash(s_buf, LIB_BUF));
    }
    for (u32 c = 0; c < LIB_CHAR_COUNT; c++) {
      res_put(lib_offset(strchr(s, lib_chars[c]), s));
      res_put(lib_offset(strrchr(s, lib_chars[c]), s));
      res_put(lib_offset(index(s, lib_chars[c]), s));
      res_put(lib_offset(rindex(s, lib_chars[c]), s));
      /* The length includes the terminator, so a search for 0 finds it at offset len. */
      res_put(lib_offset(memchr(s, lib_chars[c], len + 1), s));
    }
    for (u32 k = 0; k < LIB_SET_COUNT; k++) {
      res_put(strspn(s, lib_sets[k]));
      res_put(strcspn(s, lib_sets[k]));
      res_put(lib_offset(strpbrk(s, lib_sets[k]), s));
    }
    for (u32 b = 0; b < LIB_BASE_COUNT; b++) {
      char *end = 0;
      res_put((u32)strtol(s, &end, lib_bases[b]));
      res_put(lib_offset(end, s));
      res_put(strtoul(s, &end, lib_bases[b]));
      res_put(lib_offset(end, s));
    }
    res_put((u32)atoi(s));
    res_put((u32)atol(s));
    s32 v = 0;
    res_put(lib_offset(atob(s, &v), s));
    res_put((u32)v);
    /* strncpy pads with zeros to n */
    memset(s_buf, 0x55, LIB_BUF);
    strncpy(s_buf, s, 5);
    /* Eight bytes cover the 5 that strncpy may write and 3 that must stay 0x55: "abc" leaves a, b,
       c, 0, 0, then three 0x55. */
    res_put(lib_hash(s_buf, 8));
    /* toupper / tolower of every byte */
    for (u32 k = 0; k <= len; k++) {
      s_buf[k] = (char)toupper(s[k]);
      s_buf2[k] = (char)tolower(s[k]);
    }
    res_put(lib_hash(s_buf, len + 1));
    res_put(lib_hash(s_buf2, len + 1));
    /* strtok over a copy: each token's offset and length */
    copy_str(s_buf, s);
    u32 h = 0x811C9DC5u;
    /* strtok writes into its buffer and keeps its place between calls, hence the copy and the null
       argument. "a,b,,c" gives offsets 0, 2 and 5, as the empty field yields no token; a string
       without tokens leaves h at its start value. */
    for (char *tok = strtok(s_buf, ", \t"); tok; tok = strtok(0, ", \t"))
      h = (h ^ (u32)(tok - s_buf)) * 0x01000193u ^ strlen(tok);
    res_put(h);
  }
}

static void memory(void) {
  /* memmove both ways over an overlap, bcopy, bzero, memcpy */
  for (u32 shift = 0; shift < 4; shift++) {
    for (u32 i = 0; i < LIB_BUF; i++) s_buf[i] = (char)i;
    memmove(s_buf + shift, s_buf, 40);
    res_put(lib_hash(s_buf, LIB_BUF));
    for (u32 i = 0; i < LIB_BUF; i++) s_buf[i] = (char)i;
    memmove(s_buf, s_buf + shift, 40);
    res_put(lib_hash(s_buf, LIB_BUF));
    for (u32 i = 0; i < LIB_BUF; i++) s_buf[i] = (char)i;
    bcopy(s_buf, s_buf + 3 + shift, 20);
    res_put(lib_hash(s_buf, LIB_BUF));
    bzero(s_buf + shift, 9);
    res_put(lib_hash(s_buf, LIB_BUF));
    /* Uses what bcopy and bzero left: for shifts 0 and 1 bytes 0-4 are all zero, giving 0; for
       shift 2 they are 0, 1, 0, 0, 0, so 0 meets 1 first and the sign is -1. */
    res_put(lib_sign(bcmp(s_buf, s_buf + 1, 4)));
  }
}

static void numbers(void) {
  s32 a[LIB_INT_COUNT];
  for (u32 i = 0; i < LIB_INT_COUNT; i++) {
    a[i] = lib_ints[i];
    res_put((u32)abs(lib_ints[i]));
    res_put((u32)labs(lib_ints[i]));
  }
  /* Only the copy is sorted: bsearch needs the order, while lsearch below walks lib_ints as
     listed. Key 42 is thus at index 9 for one and 0 for the other. */
  qsort(a, LIB_INT_COUNT, sizeof a[0], cmp_int);
  for (u32 i = 0; i < LIB_INT_COUNT; i++) res_put((u32)a[i]);
  for (u32 k = 0; k < LIB_KEY_COUNT; k++) {
    const s32 *p = bsearch(&lib_keys[k], a, LIB_INT_COUNT, sizeof a[0], cmp_int);
    res_put(p ? (u32)(p - a) : 0xFFFFFFFFu);
    p = lsearch(&lib_keys[k], lib_ints, LIB_INT_COUNT, sizeof a[0], cmp_int);
    res_put(p ? (u32)(p - lib_ints) : 0xFFFFFFFFu);
  }
  for (u32 s = 0; s < sizeof lib_seeds / sizeof lib_seeds[0]; s++) {
    /* Reseeding makes each group of rand words independent of the calls before it. */
    srand(lib_seeds[s]);
    for (u32 i = 0; i < LIB_RANDS_PER_SEED; i++) res_put((u32)rand());
  }
  for (u32 i = 0; lib_digit_chars[i]; i++) res_put((u32)todigit(lib_digit_chars[i]));
}

int main(void) {
  res_begin(RESULT_ID('L', 'I', 'B', ' '));
  printf("test lib: start\n");
  /* The result words carry no labels, so the order of these calls and of the loops inside them
     must match the host's. */
  strings();
  memory();
  numbers();
  puts("test lib: puts");
  res_put((u32)getchar());
  printf("test lib: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
