/*
 * Opens the memory of a Python object as a typed view and checks that its elements have the type
 * and dimension count the caller will read. None gives an empty view, a plain ndarray is taken
 * directly, and any other object goes through the buffer protocol, where a small parser compares
 * the format text with the element type. What was acquired is recorded in two flags, and the
 * destructor uses them to give back exactly that. Failures are thrown before the view is marked
 * open, so a half-opened buffer is released by open itself.
 */
#include "module/views.hpp"

#include <cstdint>

namespace corvane {

namespace {

bool little_endian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Sizes and alignment are in bytes. Group and size together decide whether a code fits the element
// type, so codes with different letters can match the same type.
struct CodeInfo {
  char group;  // 'H' char, 'I' signed, 'U' unsigned, 'R' real, 'C' complex, 'O' object, 'P' pointer
  size_t native_size;
  size_t standard_size;  // 0: none defined
  size_t alignment;
};

bool is_code(char c) {
  switch (c) {
    case '?': case 'c': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I': case 'l':
    case 'L': case 'q': case 'Q': case 'f': case 'd': case 'g': case 'O': case 'P': case 'p':
      return true;
    default:
      return false;
  }
}

// A complex value doubles the size but not the alignment: 'd' with the flag set has size 16 and
// still the alignment of a double. Native and standard sizes can differ: where long has 8 bytes,
// "l" describes 8 bytes and "=l" describes 4.
CodeInfo code_info(char c, bool complex) {
  const size_t k = complex ? 2 : 1;
  switch (c) {
    case '?': return {'U', 1, 1, 1};
    case 'c': return {'H', 1, 1, 1};
    case 'b': return {'I', 1, 1, 1};
    case 'B': return {'U', 1, 1, 1};
    case 'h': return {'I', sizeof(short), 2, alignof(short)};
    case 'H': return {'U', sizeof(short), 2, alignof(short)};
    case 'i': return {'I', sizeof(int), 4, alignof(int)};
    case 'I': return {'U', sizeof(int), 4, alignof(int)};
    case 'l': return {'I', sizeof(long), 4, alignof(long)};
    case 'L': return {'U', sizeof(long), 4, alignof(long)};
    case 'q': return {'I', sizeof(long long), 8, alignof(long long)};
    case 'Q': return {'U', sizeof(long long), 8, alignof(long long)};
    case 'f': return {complex ? 'C' : 'R', sizeof(float) * k, 4 * k, alignof(float)};
    case 'd': return {complex ? 'C' : 'R', sizeof(double) * k, 8 * k, alignof(double)};
    case 'g': return {complex ? 'C' : 'R', sizeof(long double) * k, 0, alignof(long double)};
    case 's': case 'p': return {'I', 1, 1, 1};
    case 'O': return {'O', sizeof(void*), sizeof(void*), alignof(void*)};
    case 'P': return {'P', sizeof(void*), sizeof(void*), alignof(void*)};
    default: return {0, 0, 0, 1};
  }
}

// The quotes are part of the text because some answers, such as "end", appear without them. Code 0
// means that no run is pending, so the message says that the format ended.
const char* describe(char c, bool complex) {
  switch (c) {
    case '?': return "'bool'";
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return complex ? "'complex float'" : "'float'";
    case 'd': return complex ? "'complex double'" : "'double'";
    case 'g': return complex ? "'complex long double'" : "'long double'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's': case 'p': return "a string";
    case 0: return "end";
    default: return "unparsable format string";
  }
}

constexpr size_t kCountLimit = size_t{1} << 40;  // repeat counts saturate here
constexpr int kMaxStructDepth = 256;             // bounds the recursion on nested structs

// Reads the format text left to right; a run of equal codes is matched against the element type
// when it ends. The element type is a single element at offset 0.
class FormatChecker {
 public:
  // Keeps a reference to the element type, which must outlive the checker.
  FormatChecker(const ElementType& type, Loc where) : type_(type), where_(where) {}

  // Returns the position after the text it consumed: the terminator at the top level, or the
  // character after '}' for a struct body. For a double element, "d" only opens a run; the end of
  // the text then triggers the comparison.
  const char* parse(const char* ts, int depth) {
    bool got_z = false;
    for (;;) {
      const char c = *ts;
      switch (c) {
        case 0:
          // A run that is still open after the element has been matched is surplus. In "di" the
          // 'i' closes and matches the 'd', and the end of the text then reports that the end was
          // expected but 'int' found.
          if (enc_type_ != 0 && complete_) raise_expected();
          process_run();
          // Reached with an empty text or one holding only padding: no code ever matched the
          // element.
          if (!complete_) raise_expected();
          return ts;
        case ' ': case '\r': case '\n':
          ++ts;
          break;
        case '<':
          if (!little_endian()) {
            raise(PyExc_ValueError, "Little-endian buffer not supported on big-endian compiler", where_);
          }
          // Once the byte order is known to fit, the prefix means the same as '=': standard sizes
          // and no alignment. It is stored in new_mode_ so that a run already open keeps the mode
          // it was read with.
          new_mode_ = '=';
          ++ts;
          break;
        case '>': case '!':
          if (little_endian()) {
            raise(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler", where_);
          }
          new_mode_ = '=';
          ++ts;
          break;
        case '=': case '@': case '^':
          new_mode_ = c;
          ++ts;
          break;
        case 'T': {
          const size_t struct_count = new_count_;
          const size_t saved_alignment = struct_alignment_;
          new_count_ = 1;
          ++ts;
          if (*ts != '{') raise(PyExc_ValueError, "Buffer acquisition: Expected '{' after 'T'", where_);
          if (depth >= kMaxStructDepth) {
            raise(PyExc_ValueError, "Buffer format string nests structs too deeply", where_);
          }
          // The open run belongs to the enclosing level and must be checked at its own offset
          // before the body moves anything.
          process_run();
          enc_type_ = 0;
          enc_count_ = 0;
          // The body has to find its own alignment, taken from its first aligned code; the outer
          // value waits in saved_alignment.
          struct_alignment_ = 0;
          ++ts;
          const char* after = ts;
          for (size_t i = 0; i != struct_count; ++i) {
            const size_t codes_before = codes_seen_;
            const size_t offset_before = offset_;
            // Each repeat reads the same body again from ts, because its codes have to be checked
            // at the new offset.
            after = parse(ts, depth + 1);
            if (codes_seen_ == codes_before) {
              // Without element codes the body only moves the offset, by the same amount each time:
              // take the remaining repeats at once instead of reading the body up to 2^40 times.
              const size_t step = offset_ - offset_before;
              // For "3T{4x}" the first pass moves the offset from 0 to 4, so step is 4 and
              // remaining is 2, and the offset ends at 4 + 8 = 12. Dividing the limit by step
              // keeps the product below from overflowing.
              const size_t remaining = struct_count - i - 1;
              offset_ = saturating_add(offset_, step && remaining > kCountLimit / step ? kCountLimit : step * remaining);
              break;
            }
          }
          ts = after;
          // An outer struct that had no alignment yet goes on with the one the body left behind.
          if (saved_alignment) struct_alignment_ = saved_alignment;
          break;
        }
        case '}': {
          if (depth == 0) unknown_character(c);
          const size_t alignment = struct_alignment_;
          ++ts;
          process_run();
          enc_type_ = 0;
          // Rounds the offset up to the struct's alignment: at offset 12 with alignment 8 it adds
          // 8 - 4 and gives 16.
          if (alignment && offset_ % alignment) offset_ += alignment - offset_ % alignment;
          return ts;
        }
        case 'x':
          process_run();
          // Padding matches nothing and only moves the offset. In front of the element it makes
          // process_run refuse the offset; behind it, the item size check in open notices the
          // difference.
          offset_ = saturating_add(offset_, new_count_);
          new_count_ = 1;
          enc_count_ = 0;
          enc_type_ = 0;
          enc_mode_ = new_mode_;
          ++ts;
          break;
        case 'Z':
          got_z = true;
          ++ts;
          if (*ts != 'f' && *ts != 'd' && *ts != 'g') {
            raise_format(PyExc_ValueError, {"Unexpected format string character: '%c'", where_}, 'Z');
          }
          [[fallthrough]];
        default:
          if (c == 's' || c == 'Z' || is_code(c)) {
            // For a complex code c still holds 'Z' while ts already points at the letter after it,
            // so the code is read from ts and not from c.
            const char code = *ts;
            ++codes_seen_;
            // Equal codes in the same mode extend the open run. An 's' does not, as its count is a
            // length rather than a number of elements, and neither does a code after a shape.
            if (code != 's' && enc_type_ == code && got_z == enc_complex_ && enc_mode_ == new_mode_ &&
                !valid_array_) {
              enc_count_ = saturating_add(enc_count_, new_count_);
            } else {
              process_run();
              enc_count_ = new_count_;
              enc_mode_ = new_mode_;
              enc_type_ = code;
              enc_complex_ = got_z;
            }
            new_count_ = 1;
            got_z = false;
            ++ts;
            break;
          }
          if (c == ':') {
            ++ts;
            while (*ts && *ts != ':') ++ts;  // a field name
            // A name without its closing colon ends at the terminator, which must not be stepped
            // over.
            if (*ts) ++ts;
            break;
          }
          if (c == '(') {
            parse_shape(ts);
            break;
          }
          if (c < '0' || c > '9') unknown_character(c);
          // The count waits in new_count_ until the next code, struct, padding or shape uses it
          // and sets it back to 1.
          new_count_ = parse_number(ts);
      }
    }
  }

 private:
  static size_t saturating_add(size_t a, size_t b) { return a + b > kCountLimit ? kCountLimit : a + b; }

  static size_t parse_number(const char*& ts) {
    size_t count = 0;
    while (*ts >= '0' && *ts <= '9') {
      count = count * 10 + static_cast<size_t>(*ts - '0');
      // Clamping after every digit keeps the next multiplication small: 2^40 * 10 + 9 is far below
      // the limit of a 64-bit size_t.
      if (count > kCountLimit) count = kCountLimit;
      ++ts;
    }
    return count;
  }

  [[noreturn]] void unknown_character(char c) {
    // Going through unsigned char keeps a byte above 127 positive where char is signed.
    raise_format(PyExc_ValueError, {"Does not understand character buffer dtype format string ('%c')", where_},
                 static_cast<int>(static_cast<unsigned char>(c)));
  }

  [[noreturn]] void raise_expected() {
    // The two messages differ in what was still wanted: nothing more once the element is matched,
    // otherwise the element type by name.
    if (complete_) {
      raise_format(PyExc_ValueError, {"Buffer dtype mismatch, expected %s%s%s but got %s", where_}, "", "end", "",
                   describe(enc_type_, enc_complex_));
    }
    raise_format(PyExc_ValueError, {"Buffer dtype mismatch, expected %s%s%s but got %s", where_}, "'",
                 type_.name, "'", describe(enc_type_, enc_complex_));
  }

  // "(d0,d1,...)": the element types have no shape, so any dimension is an error.
  void parse_shape(const char*& ts) {
    ++ts;
    if (new_count_ != 1) raise(PyExc_ValueError, "Cannot handle repeated arrays in format string", where_);
    process_run();
    int dims = 0;
    while (*ts && *ts != ')') {
      if (*ts == ' ' || *ts == '\f' || *ts == '\r' || *ts == '\n' || *ts == '\t' || *ts == '\v') {
        ++ts;
        continue;
      }
      if (*ts < '0' || *ts > '9') unknown_character(*ts);
      // The value of a dimension does not matter, only how many there are: "(3)d" fails with 0
      // expected and 1 found, while "()" passes.
      parse_number(ts);
      if (!*ts) break;
      if (*ts != ',' && *ts != ')') {
        raise_format(PyExc_ValueError, {"Expected a comma in format string, got '%c'", where_},
                     static_cast<int>(static_cast<unsigned char>(*ts)));
      }
      if (*ts == ',') ++ts;
      ++dims;
    }
    if (!*ts) raise(PyExc_ValueError, "Unexpected end of format string, expected ')'", where_);
    if (dims != 0) raise_format(PyExc_ValueError, {"Expected %d dimension(s), got %d", where_}, 0, dims);
    // Stays set for the rest of the text, so from here on each code opens a run of its own.
    valid_array_ = true;
    new_count_ = 1;
    ++ts;
  }

  // Compares the open run with the one expected element and then closes it. With no run open it
  // does nothing, so callers may call it at any boundary.
  void process_run() {
    if (enc_type_ == 0) return;
    const CodeInfo info = code_info(enc_type_, enc_complex_);
    do {
      if (complete_) raise_expected();
      size_t size;
      if (enc_mode_ == '@' || enc_mode_ == '^') {
        size = info.native_size;
      } else {
        size = info.standard_size;
        if (size == 0) {
          raise(PyExc_ValueError,
                "Python does not define a standard format string size for long double ('g')..", where_);
        }
      }
      if (enc_mode_ == '@') {
        // Only '@' aligns; '^' uses native sizes without padding. The first code seen in a struct
        // sets the struct's alignment.
        if (offset_ % info.alignment) offset_ += info.alignment - offset_ % info.alignment;
        if (struct_alignment_ == 0) struct_alignment_ = info.alignment;
      }
      if (type_.size != size || type_.group != info.group) {
        // A character type on either side fits any type of the same size; all other pairs need the
        // same group as well.
        if (!((type_.group == 'H' || info.group == 'H') && type_.size == size)) raise_expected();
      }
      if (offset_ != 0) {
        raise_format(PyExc_ValueError, {"Buffer dtype mismatch; next field is at offset %zd but %zd expected", where_},
                     static_cast<Py_ssize_t>(offset_), Py_ssize_t{0});
      }
      offset_ += size;
      --enc_count_;
      complete_ = true;
      // One element is all there may be. "2d" passes once, leaves a count of 1 and fails here; a
      // count of 0 wraps around in the decrement and fails as well.
      if (enc_count_ != 0) raise_expected();
    } while (enc_count_);
    enc_type_ = 0;
    enc_complex_ = false;
  }

  const ElementType& type_;
  Loc where_;
  // Set when the element has matched; any further code is then an error.
  bool complete_ = false;
  char enc_type_ = 0;
  bool enc_complex_ = false;
  char enc_mode_ = '@';
  char new_mode_ = '@';
  size_t enc_count_ = 0;
  size_t new_count_ = 1;
  // Byte position in the item, padding included. The element is accepted only at position 0.
  size_t offset_ = 0;
  size_t struct_alignment_ = 0;
  bool valid_array_ = false;
  // Compared before and after a struct body to see whether it held any codes at all.
  size_t codes_seen_ = 0;
};

}  // namespace

void check_buffer_format(const char* format, const ElementType& type, Loc where) {
  FormatChecker checker(type, where);
  // The buffer protocol defines a missing format as unsigned bytes, "B".
  checker.parse(format ? format : "B", 0);
}

ViewBase::~ViewBase() {
  if (!open_) return;
  // Releasing can run Python code, and a view may be destroyed while an exception is on its way
  // out, so the release happens within the stash's scope.
  ErrorStash stash;
  if (direct_) {
    // The direct path took only a reference and made no buffer request, so there is nothing for
    // PyBuffer_Release to undo.
    Py_DECREF(buffer_.obj);
  } else {
    PyBuffer_Release(&buffer_);
  }
  open_ = false;
}

namespace {

// Reals of 4 bytes map to NPY_FLOAT, other reals to NPY_DOUBLE and every other group to NPY_INT32.
// An element type outside these needs its own case here before it is opened directly.
int plain_type_num(const ElementType& type) {
  if (type.group == 'R') return type.size == 4 ? NPY_FLOAT : NPY_DOUBLE;
  return NPY_INT32;
}

}  // namespace

// An exact ndarray of the element type and dimension count, in native order, exports exactly its own
// data, shape and strides: NumPy's buffer export (which builds and caches a format description for
// every new array) is skipped. Writable views take only arrays that own their writeable data.
bool ViewBase::open_directly(PyObject* object, const ElementType& type, bool writable, int dims) noexcept {
  // Returning false is not an error and sets no exception: open then takes the buffer protocol,
  // which either succeeds or produces the proper message.
  if (!PyArray_CheckExact(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* descr = PyArray_DESCR(array);
  if (PyArray_NDIM(array) != dims || descr->type_num != plain_type_num(type) || !PyArray_ISNBO(descr->byteorder)) {
    return false;
  }
  if (writable && (!PyArray_ISWRITEABLE(array) || PyArray_BASE(array) != nullptr)) return false;
  // This reference keeps the array alive, and with it the data, shape and strides that buffer_
  // points into without copying them.
  Py_INCREF(object);
  buffer_.obj = object;
  buffer_.buf = PyArray_DATA(array);
  buffer_.ndim = dims;
  buffer_.shape = PyArray_DIMS(array);
  buffer_.strides = PyArray_STRIDES(array);
  buffer_.itemsize = static_cast<Py_ssize_t>(type.size);
  buffer_.readonly = writable ? 0 : 1;
  direct_ = true;
  open_ = true;
  return true;
}

void ViewBase::open(PyObject* object, const ElementType& type, bool writable, int dims, Loc where) {
  // open_ stays false, so the destructor has nothing to release.
  if (object == Py_None) return;  // the empty view
  if (open_directly(object, type, writable, dims)) return;
  // Asking for strides lets arrays that are not contiguous through, and the format is needed for
  // the check below. With PyBUF_WRITABLE a read-only exporter refuses the request.
  int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(object, &buffer_, flags) < 0) fail(where);
  // Guards the stretch where the buffer is held but open_ is still false: a throw from any check
  // below releases it here, since the destructor would skip it.
  struct Releaser {
    Py_buffer* buffer;
    ~Releaser() {
      if (buffer) PyBuffer_Release(buffer);
    }
  } releaser{&buffer_};
  if (buffer_.ndim != dims) {
    raise_format(PyExc_ValueError, {"Buffer has wrong number of dimensions (expected %d, got %d)", where}, dims,
                 buffer_.ndim);
  }
  check_buffer_format(buffer_.format, type, where);
  // The format check does not see padding behind the element: "=d4x" passes it for a double, but
  // its item size is 12 and not 8.
  if (static_cast<size_t>(buffer_.itemsize) != type.size) {
    raise_format(PyExc_ValueError,
                 {"Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)", where}, buffer_.itemsize,
                 buffer_.itemsize > 1 ? "s" : "", type.name, static_cast<Py_ssize_t>(type.size),
                 type.size > 1 ? "s" : "");
  }
  // Disarming the guard and setting open_ hand the release over to the destructor; doing only one
  // of the two would release the buffer twice or not at all.
  releaser.buffer = nullptr;
  open_ = true;
}

}  // namespace corvane
