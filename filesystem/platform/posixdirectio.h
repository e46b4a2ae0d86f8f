// Direct (cache-bypassing) reads: a second descriptor on an open file, opened with
// O_DIRECT, and the alignment its reads need.
#pragma once

// The alignment direct reads of the file behind fd need (offset, length and buffer
// address alike), or 0 when the file cannot be read directly. It comes from the
// file itself (statx STATX_DIOALIGN) where the kernel reports it, otherwise from
// the file system's block size, a multiple of every logical block size.
unsigned PlatformDirectIoAlignment(int fd);

// Opens a direct-read descriptor on the file behind fd (the same file even if it
// was renamed since) and stores its alignment. -1 with errno when the file cannot
// be read directly (EINVAL: the file system does not support O_DIRECT).
int PlatformOpenDirect(int fd, unsigned* alignment);

// Test seam: pretend the kernel reports no alignment (the block-size fallback) or
// that direct reads are unsupported.
enum class PlatformDirectIoProbe { Auto, NoAlignmentReport, Unsupported };
void PlatformSetDirectIoProbe(PlatformDirectIoProbe probe);
