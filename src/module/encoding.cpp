// Text between str objects and byte strings in a PostgreSQL encoding. UTF8,
// LATIN1 and SQL_ASCII use the interpreter's built-in codecs directly; every
// other encoding goes to the codec registry under a Python codec name.
#include "module/module.h"

#include <cstring>

namespace pg {

// The functions below compare their `encoding` argument with these three ids before anything else.
// Until import fills them in they hold -1, which no real encoding id equals, so text would take
// the slower route through codec_name.
int pg_encoding_utf8 = -1;
int pg_encoding_latin1 = -1;
int pg_encoding_ascii = -1;

namespace {

// libpq names whose spelling Python's codec registry does not know.
struct CodecAlias {
  const char* pg_name;
  const char* python_name;
};
constexpr CodecAlias codec_aliases[] = {
    {"WIN866", "cp866"},   {"WIN874", "cp874"},   {"WIN1250", "cp1250"},
    {"WIN1251", "cp1251"}, {"WIN1252", "cp1252"}, {"WIN1253", "cp1253"},
    {"WIN1254", "cp1254"}, {"WIN1255", "cp1255"}, {"WIN1256", "cp1256"},
    {"WIN1257", "cp1257"}, {"WIN1258", "cp1258"}, {"KOI8R", "koi8_r"},
    {"KOI8U", "koi8_u"},
};

// Returns a pointer to constant text, from the table or from libpq, that the caller must not free.
// WIN1252 becomes "cp1252", while EUC_JP matches no alias and passes through unchanged, since
// Python knows that spelling.
const char* codec_name(int encoding) {
  const char* name = pg_encoding_to_char(encoding);
  for (const CodecAlias& alias : codec_aliases) {
    if (std::strcmp(name, alias.pg_name) == 0) return alias.python_name;
  }
  return name;
}

}  // namespace

bool embeds_ascii(int encoding) {
  // Every byte of a multibyte UTF-8 character is 0x80 or above, so none can pass for ASCII, and
  // the common case skips the name comparisons.
  if (PG_LIKELY(encoding == pg_encoding_utf8)) return false;
  static const char* const names[] = {"SJIS", "SHIFT_JIS_2004", "BIG5", "GBK", "UHC", "GB18030"};
  const char* name = pg_encoding_to_char(encoding);
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

Ref get_decoded_string(const char* data, Py_ssize_t length, int encoding) {
  if (PG_LIKELY(encoding == pg_encoding_utf8)) {
    // The limit affects speed only: 65 ASCII bytes go to the decoder and give an equal str.
    if (length <= 64 && all_ascii(data, length)) return ascii_string(data, length);
    return Ref::steal(PyUnicode_DecodeUTF8(data, length, "strict"));
  }
  if (encoding == pg_encoding_latin1) {
    return Ref::steal(PyUnicode_DecodeLatin1(data, length, "strict"));
  }
  // Strict ASCII rejects any byte from 0x80 up; decode_or_bytes_general turns that failure into
  // bytes.
  if (encoding == pg_encoding_ascii) {
    return Ref::steal(PyUnicode_DecodeASCII(data, length, "strict"));
  }
  return Ref::steal(PyUnicode_Decode(data, length, codec_name(encoding), "strict"));
}

Ref get_encoded_string(PyObject* unicode, int encoding) {
  if (PG_LIKELY(encoding == pg_encoding_utf8)) {
    // A str holding a lone surrogate fails here with UnicodeEncodeError, as UTF-8 cannot represent
    // it.
    return Ref::steal(PyUnicode_AsUTF8String(unicode));
  }
  if (encoding == pg_encoding_latin1) {
    return Ref::steal(PyUnicode_AsLatin1String(unicode));
  }
  if (encoding == pg_encoding_ascii) {
    return Ref::steal(PyUnicode_AsASCIIString(unicode));
  }
  return Ref::steal(PyUnicode_AsEncodedString(unicode, codec_name(encoding), "strict"));
}

Ref decode_or_bytes_general(const char* data, Py_ssize_t length, int encoding) {
  Ref s = get_decoded_string(data, length, encoding);
  if (PG_LIKELY(s)) return s;
  // The codec's exception must go before a value is returned. A null result then means that
  // creating the bytes object failed too.
  PyErr_Clear();
  return Ref::steal(PyBytes_FromStringAndSize(data, length));
}

Ref server_text(const char* text, int encoding) {
  return decode_or_bytes(text, static_cast<Py_ssize_t>(std::strlen(text)), encoding);
}

// Unlike server_text, invalid input yields null with the exception set, not bytes.
Ref utf8_string(const char* text) {
  Py_ssize_t length = static_cast<Py_ssize_t>(std::strlen(text));
  if (all_ascii(text, length)) return ascii_string(text, length);
  return Ref::steal(PyUnicode_DecodeUTF8(text, length, "strict"));
}

}  // namespace pg
