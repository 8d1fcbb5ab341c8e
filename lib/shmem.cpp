// Memory-mapped and System V shared memory.
#include "shmem.h"

#include "error_numbers.h"
#include "filesys.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// MAP_SHARED makes writes reach every process that maps the same file. mmap signals failure with
// MAP_FAILED, which is not null, so it is converted here and callers can test the pointer.
void* map_shared(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    // mmap refuses a zero length, and size - 1 below would wrap around.
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET;
    struct stat sbuf;
    if (fstat(fd, &sbuf) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    // One byte is enough to extend the file: for size 1024 and an empty file, the write at offset
    // 1023 makes the length 1024 and the gap reads as zeros. Contents already there are kept.
    if (static_cast<size_t>(sbuf.st_size) < size) {
        // A mapping past the end of the file faults on first touch, so a file that cannot
        // be extended is a failure here rather than a crash later.
        const char zero = 0;
        if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    void* p = map_shared(fd, size);
    // The mapping outlives the descriptor, so it is closed whether or not the mapping succeeded.
    close(fd);
    if (!p) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp, size_t* mapped_size) {
    *pp = nullptr;
    if (mapped_size) *mapped_size = 0;
    // Only the client's own file: a link would have the channels written into its target, a
    // FIFO would hold the start.
    int fd = nuvix_open_regular(path, O_RDWR | O_NOFOLLOW);
    if (fd < 0) return ERR_SHMGET;
    struct stat sbuf;
    // An empty file has nothing to map, and mmap would reject the zero length.
    if (fstat(fd, &sbuf) != 0 || sbuf.st_size == 0) {
        close(fd);
        return ERR_SHMGET;
    }
    const size_t size = static_cast<size_t>(sbuf.st_size);
    void* p = map_shared(fd, size);
    close(fd);
    if (!p) return ERR_SHMGET;
    *pp = p;
    if (mapped_size) *mapped_size = size;
    return 0;
}

// The size must be the length that was mapped; after attach_shmem_mmap that is the value in
// mapped_size.
int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}

int destroy_shmem_mmap(key_t) {
    return 0;
}

int create_shmem(key_t key, int size, gid_t gid, void** pp) {
    int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        // IPC_SET writes owner, group and mode together, so the current values are read first and
        // only the group is changed.
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(key_t key, void** pp, size_t* segment_size) {
    if (segment_size) *segment_size = 0;
    // Size 0 without IPC_CREAT looks up an existing segment of whatever size and never makes one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    struct shmid_ds status;
    // The status is read before attaching, so a failure here leaves nothing attached to undo.
    if (segment_size && shmctl(id, IPC_STAT, &status) != 0) {
        perror("shmctl STAT in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    if (segment_size) *segment_size = status.shm_segsz;
    return 0;
}

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    // A failed lookup counts as nothing to remove, so a second call after a removal still returns
    // 0.
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // IPC_RMID only marks the segment: processes still attached keep using it, and it disappears
    // when the last one detaches.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n",
            static_cast<unsigned>(key), id, static_cast<int>(buf.shm_segsz),
            static_cast<int>(buf.shm_nattch));
    return 0;
}
