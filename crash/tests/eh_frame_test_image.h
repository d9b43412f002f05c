// EhFrameTestImage: an ELF image that a test lays out in pages it maps, for the stack-walk
// tests that need images the walk finds as it finds loaded ones. Its ELF header with two program
// headers (one loadable segment from the header on, and the .eh_frame_hdr), the index (version
// 1, pc-relative pointer to .eh_frame, 4-byte count, sorted table of 4-byte offsets from the
// index) and its frames: one CIE, the x86_64 compilers' ("zR", pc-relative 4-byte pointers, code
// alignment 1, data alignment -8, return address in 16, CFA = rsp + 8 and the return address at
// CFA - 8), and one FDE per function with its own program. The page after the image's pages is
// unreadable, as where a mapping ends. The functions' code is never read: they are ranges of
// addresses.
#pragma once

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace crash_test_support {

class EhFrameTestImage {
 public:
  struct Function {
    std::uintptr_t start;
    std::uint32_t size;
    // Run after the CIE's: the function's own rules.
    std::vector<std::uint8_t> program;
  };
  // Where the parts go, as offsets from the image's first byte.
  struct Layout {
    std::size_t index;
    std::size_t frames;
    // The loadable segment's size: the image's extent.
    std::size_t loadSize;
  };

  explicit EhFrameTestImage(std::size_t pages)
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), pages_(pages) {
    void* at = ::mmap(nullptr, (pages_ + 1) * page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    bytes_ = static_cast<std::uint8_t*>(at);
    ::mprotect(bytes_ + pages_ * page_, page_, PROT_NONE);
  }
  ~EhFrameTestImage() {
    if (bytes_ != nullptr) ::munmap(bytes_, (pages_ + 1) * page_);
  }
  EhFrameTestImage(const EhFrameTestImage&) = delete;
  EhFrameTestImage& operator=(const EhFrameTestImage&) = delete;

  bool mapped() const { return bytes_ != nullptr; }
  std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(bytes_); }
  std::uintptr_t at(std::size_t offset) const { return base() + offset; }
  // The readable bytes: the unreadable page follows.
  std::size_t size() const { return pages_ * page_; }
  std::uintptr_t index() const { return at(layout_.index); }
  // Where the table of the index ends.
  std::uintptr_t tableEnd() const { return tableEnd_; }

  static std::size_t indexSize(std::size_t functions) { return 12 + 8 * functions; }
  static std::size_t framesSize(const std::vector<Function>& functions) {
    std::size_t size = sizeof kCIE;
    for (const Function& function : functions) size += 17 + function.program.size();
    return size;
  }

  // Writes the image over whatever the pages held (the rest zeroed); the functions in the order
  // of their starts. False, with nothing written, when the parts do not fit.
  bool write(const Layout& layout, const std::vector<Function>& functions) {
    if (bytes_ == nullptr || layout.index + indexSize(functions.size()) > size() ||
        layout.frames + framesSize(functions) > size()) {
      return false;
    }
    layout_ = layout;
    std::memset(bytes_, 0, size());
    writeHeaders(layout);
    // The frames: the CIE, then each function's FDE.
    std::size_t offset = layout.frames;
    put(offset, kCIE, sizeof kCIE);
    offset += sizeof kCIE;
    std::vector<std::size_t> fdes;
    for (const Function& function : functions) {
      fdes.push_back(offset);
      const std::uint32_t length = static_cast<std::uint32_t>(13 + function.program.size());
      put32(offset, length);
      put32(offset + 4, static_cast<std::uint32_t>(offset + 4 - layout.frames));
      put32(offset + 8, static_cast<std::uint32_t>(function.start - at(offset + 8)));
      put32(offset + 12, function.size);
      bytes_[offset + 16] = 0;
      put(offset + 17, function.program.data(), function.program.size());
      offset += 4 + length;
    }

    const std::size_t index = layout.index;
    const std::uint8_t header[4] = {1, 0x1B, 0x03, 0x3B};
    put(index, header, sizeof header);
    put32(index + 4, static_cast<std::uint32_t>(at(layout.frames) - at(index + 4)));
    put32(index + 8, static_cast<std::uint32_t>(functions.size()));
    for (std::size_t i = 0; i < functions.size(); ++i) {
      put32(index + 12 + 8 * i, static_cast<std::uint32_t>(functions[i].start - at(index)));
      put32(index + 16 + 8 * i, static_cast<std::uint32_t>(at(fdes[i]) - at(index)));
    }
    tableEnd_ = at(index + indexSize(functions.size()));
    return true;
  }

  // Spoils or restores the ELF header's magic, so that reading the headers again fails.
  void setMagic(bool valid) { bytes_[EI_MAG1] = valid ? ELFMAG1 : 'X'; }

 private:
  // "zR", code alignment 1, data alignment -8, return address in 16, pointers pc-relative 4
  // bytes; def_cfa rsp + 8, offset of 16 at CFA - 8, two nops.
  static constexpr std::uint8_t kCIE[] = {20, 0,    0,  0, 0,    0,    0, 0, 1,    'z', 'R', 0,
                                          1,  0x78, 16, 1, 0x1B, 0x0C, 7, 8, 0x90, 1,   0,   0};

  void put(std::size_t offset, const void* data, std::size_t length) {
    if (length != 0) std::memcpy(bytes_ + offset, data, length);
  }
  void put32(std::size_t offset, std::uint32_t value) { put(offset, &value, sizeof value); }

  // An ELF header of this machine's class and its program headers after it: the loadable
  // segment that maps the header, and the index.
  void writeHeaders(const Layout& layout) {
    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_type = ET_DYN;
    elf.e_machine = EM_X86_64;
    elf.e_version = EV_CURRENT;
    elf.e_phoff = sizeof elf;
    elf.e_ehsize = sizeof elf;
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = 2;
    Elf64_Phdr programs[2] = {};
    programs[0].p_type = PT_LOAD;
    programs[0].p_flags = PF_R | PF_X;
    programs[0].p_filesz = layout.loadSize;
    programs[0].p_memsz = layout.loadSize;
    programs[0].p_align = page_;
    programs[1].p_type = PT_GNU_EH_FRAME;
    programs[1].p_flags = PF_R;
    programs[1].p_offset = layout.index;
    programs[1].p_vaddr = layout.index;
    programs[1].p_paddr = layout.index;
    programs[1].p_filesz = indexSize(0);
    programs[1].p_memsz = indexSize(0);
    programs[1].p_align = 4;
    put(0, &elf, sizeof elf);
    put(sizeof elf, programs, sizeof programs);
  }

  std::size_t page_;
  std::size_t pages_;
  std::uint8_t* bytes_ = nullptr;
  Layout layout_{};
  std::uintptr_t tableEnd_ = 0;
};

}  // namespace crash_test_support
