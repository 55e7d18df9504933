// glibc's _dl_find_object (2.35) over dl_iterate_phdr, for programs linked
// against musl with the host's libgcc_eh: its unwinder asks this for the
// unwind tables of the object that holds a return address, and musl has no
// such call. Every C++ exception and thread cancellation passes through it.
// The record's layout is glibc's on x86-64 (no data base, no count).
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
struct dl_find_object {
    unsigned long long flags;
    void* map_start;
    void* map_end;
    void* link_map;
    void* eh_frame;
    unsigned long long reserved[7];
};
struct search {
    uintptr_t pc;
    struct dl_find_object* out;
    int found;
};
static int visit(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    struct search* s = data;
    void* eh = NULL;
    int inside = 0;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD) {
            if (s->pc >= start && s->pc < start + ph->p_memsz) inside = 1;
            if (start < lo) lo = start;
            if (start + ph->p_memsz > hi) hi = start + ph->p_memsz;
        } else if (ph->p_type == PT_GNU_EH_FRAME) {
            eh = (void*)start;
        }
    }
    if (!inside) return 0;
    s->out->flags = 0;
    s->out->map_start = (void*)lo;
    s->out->map_end = (void*)hi;
    s->out->link_map = NULL;
    s->out->eh_frame = eh;
    s->found = 1;
    return 1;
}
int _dl_find_object(void* pc, struct dl_find_object* out)
{
    struct search s = {(uintptr_t)pc, out, 0};
    dl_iterate_phdr(visit, &s);
    return s.found && out->eh_frame ? 0 : -1;
}
