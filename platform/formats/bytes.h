// Little-endian access to outside bytes, and its counterpart for the
// writers.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_BYTES_H
#define PLATFORM_FORMATS_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// A read-only window on outside bytes.  Every accessor checks its range
// and reports failure instead of reading past the end.
class Bytes {
public:
	Bytes() = default;
	Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	template <class A>
	explicit Bytes(const std::vector<uint8_t, A> &v) : data_(v.data()), size_(v.size()) {}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

	bool u16(size_t off, uint16_t &out) const {
		if (!has(off, 2)) return false;
		out = static_cast<uint16_t>(data_[off] | data_[off + 1] << 8);
		return true;
	}
	bool u32(size_t off, uint32_t &out) const {
		if (!has(off, 4)) return false;
		out = static_cast<uint32_t>(data_[off]) | static_cast<uint32_t>(data_[off + 1]) << 8 |
		      static_cast<uint32_t>(data_[off + 2]) << 16 |
		      static_cast<uint32_t>(data_[off + 3]) << 24;
		return true;
	}
	// The window [off, off + len), or an empty one when out of range.
	Bytes sub(size_t off, size_t len) const {
		return has(off, len) ? Bytes(data_ + off, len) : Bytes();
	}

private:
	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
};

inline void put_u16(std::vector<uint8_t> &v, size_t off, uint16_t x) {
	v[off] = static_cast<uint8_t>(x);
	v[off + 1] = static_cast<uint8_t>(x >> 8);
}
inline void put_u32(std::vector<uint8_t> &v, size_t off, uint32_t x) {
	for (int i = 0; i < 4; i++) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

} // namespace platform

#endif
