/* ISO 9660 primary volume descriptor and directory lookup. */
#include "iso9660.h"

static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

/* Length of a name without its version and a trailing dot. */
static u32 base_len(const u8 *s, u32 n) {
  /* Setting n to i also ends the loop. The version has to go before the dot is looked at:
     "README.;1" is cut to 7 bytes, then to the 6 of "README". */
  for (u32 i = 0; i < n; i++)
    if (s[i] == ';') n = i;
  if (n && s[n - 1] == '.') n--;
  return n;
}

static int name_matches(const u8 *name, u32 len, const u8 *want, u32 want_len) {
  len = base_len(name, len);
  want_len = base_len(want, want_len);
  /* A name that is empty once stripped, such as ";1", matches nothing. */
  if (len != want_len || len == 0) return 0;
  for (u32 i = 0; i < len; i++)
    if (upper(name[i]) != upper(want[i])) return 0;
  return 1;
}

int iso_mount(iso_volume *v, iso_read_fn read, void *ctx, u8 *buf) {
  v->read = read;
  v->ctx = ctx;
  v->buf = buf;
  for (u32 i = 0; i < ISO_MAX_DESCRIPTORS; i++) {
    if (read(ctx, ISO_PVD_LBA + i, buf)) return ISO_ERR_READ;
    if (buf[1] != 'C' || buf[2] != 'D' || buf[3] != '0' || buf[4] != '0' || buf[5] != '1')
      return ISO_ERR_NOT_ISO;
    if (buf[0] == 255) return ISO_ERR_NOT_ISO; /* set terminator before a primary */
    /* Other descriptor types may come before the primary one, so they are passed over until it, a
       terminator or the limit is reached. */
    if (buf[0] != 1) continue;
    const u8 *root = buf + 156;
    /* The root directory's record is embedded at byte 156. A record has 33 fixed bytes and at
       least one of name, hence the minimum of 34. */
    if (rd_le16(buf + 128) != ISO_SECTOR || root[0] < 34) return ISO_ERR_NOT_ISO;
    v->root_lba = rd_le32(root + 2);
    v->root_size = rd_le32(root + 10);
    return ISO_OK;
  }
  return ISO_ERR_NOT_ISO;
}

/* Looks for one name in the directory at (lba, size). */
static int dir_find(iso_volume *v, u32 lba, u32 size, const u8 *want, u32 want_len,
                    iso_entry *out) {
  /* Rounds up, so 2049 bytes take 2 sectors. The cap below bounds the search when the recorded
     size is huge. */
  u32 sectors = (size + ISO_SECTOR - 1) / ISO_SECTOR;
  if (sectors > ISO_MAX_DIR_SECTORS) sectors = ISO_MAX_DIR_SECTORS;
  for (u32 s = 0; s < sectors; s++) {
    const u8 *b = v->buf;
    if (v->read(v->ctx, lba + s, v->buf)) return ISO_ERR_READ;
    u32 off = 0;
    while (off < ISO_SECTOR) {
      u32 len = b[off];
      if (len == 0) break; /* the rest of the sector is padding */
      /* The minimum length guarantees that off advances and that the fixed fields read below lie
         inside the sector. */
      if (len < 34 || off + len > ISO_SECTOR) return ISO_ERR_BAD_DIR;
      u32 name_len = b[off + 32];
      if (33 + name_len > len) return ISO_ERR_BAD_DIR;
      const u8 *name = b + off + 33;
      int special = name_len == 1 && (name[0] == 0 || name[0] == 1);
      if (!special && name_matches(name, name_len, want, want_len)) {
        out->lba = rd_le32(b + off + 2);
        out->size = rd_le32(b + off + 10);
        out->is_dir = (b[off + 25] & 2) != 0;
        return ISO_OK;
      }
      off += len;
    }
  }
  return ISO_ERR_NOT_FOUND;
}

int iso_dir_next(iso_volume *v, u32 lba, u32 size, u32 *cursor, char *name, u32 name_max,
                 iso_entry *out) {
  u32 sectors = (size + ISO_SECTOR - 1) / ISO_SECTOR;
  if (sectors > ISO_MAX_DIR_SECTORS) sectors = ISO_MAX_DIR_SECTORS;
  const u8 *b = v->buf;
  for (u32 s = *cursor / ISO_SECTOR; s < sectors; s++) {
    if (v->read(v->ctx, lba + s, v->buf)) return ISO_ERR_READ;
    /* The cursor is a byte position in the directory: 2148 means sector 1, offset 100. The offset
       applies only to the first sector visited; later ones start at 0. The sector is read again on
       each call because other lookups share v->buf. */
    u32 off = s == *cursor / ISO_SECTOR ? *cursor % ISO_SECTOR : 0;
    while (off < ISO_SECTOR) {
      u32 len = b[off];
      if (len == 0) break;
      if (len < 34 || off + len > ISO_SECTOR) return ISO_ERR_BAD_DIR;
      u32 name_len = b[off + 32];
      if (33 + name_len > len) return ISO_ERR_BAD_DIR;
      const u8 *nm = b + off + 33;
      /* The record's start is kept because off moves on before the skip below, which would
         otherwise repeat the same record. */
      u32 at = off;
      off += len;
      if (name_len == 1 && (nm[0] == 0 || nm[0] == 1)) continue;
      *cursor = s * ISO_SECTOR + off;
      /* name_max must be at least 1, since name_max - 1 is unsigned and the closing zero needs a
         byte. */
      u32 n = name_len < name_max - 1 ? name_len : name_max - 1;
      for (u32 i = 0; i < n; i++) name[i] = (char)nm[i];
      name[n] = 0;
      out->lba = rd_le32(b + at + 2);
      out->size = rd_le32(b + at + 10);
      out->is_dir = (b[at + 25] & 2) != 0;
      return ISO_OK;
    }
  }
  *cursor = sectors * ISO_SECTOR;
  return ISO_ERR_NOT_FOUND;
}

/* Splits off the next path component: *p moves past it. */
static u32 next_component(const char **p, const char **start) {
  while (**p == '\\' || **p == '/') (*p)++;
  *start = *p;
  while (**p && **p != '\\' && **p != '/') (*p)++;
  /* Zero means the path is used up. Repeated or trailing separators are skipped, so they never
     yield an empty component. */
  return (u32)(*p - *start);
}

int iso_find(iso_volume *v, const char *path, iso_entry *out) {
  const char *dev = "cdrom:";
  u32 i = 0;
  while (dev[i] && upper(path[i]) == upper(dev[i])) i++;
  /* The prefix is dropped only when it matched in full; a partial match leaves the path as it was. */
  if (!dev[i]) path += i;

  /* The whole path is checked before the disc is touched. */
  const char *p = path, *start;
  u32 depth = 0, len;
  while ((len = next_component(&p, &start)) != 0)
    if (len > ISO_MAX_NAME || ++depth > ISO_MAX_DEPTH) return ISO_ERR_BAD_PATH;
  if (depth == 0) return ISO_ERR_BAD_PATH;

  iso_entry cur = {v->root_lba, v->root_size, 1};
  p = path;
  while ((len = next_component(&p, &start)) != 0) {
    /* A file followed by a further component cannot be entered, so the path is not found. */
    if (!cur.is_dir) return ISO_ERR_NOT_FOUND;
    /* cur is both source and result. That works because its lba and size are passed by value and
       dir_find writes the entry only on a match. For DATA\DEMO.DAT the first pass turns cur from
       the root into DATA, the second into the file. */
    int r = dir_find(v, cur.lba, cur.size, (const u8 *)start, len, &cur);
    if (r) return r;
  }
  *out = cur;
  return ISO_OK;
}

const char *iso_error_text(int err) {
  switch (err) {
    case ISO_OK: return "ok";
    case ISO_ERR_READ: return "disc read error";
    case ISO_ERR_NOT_ISO: return "not an ISO 9660 disc";
    case ISO_ERR_NOT_FOUND: return "file not found";
    case ISO_ERR_BAD_DIR: return "bad directory record";
    case ISO_ERR_BAD_PATH: return "bad path";
    default: return "unknown error";
  }
}
