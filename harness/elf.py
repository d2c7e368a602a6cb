"""What an ELF file's own headers say about how it loads, read with
pyelftools: the loader it names and the libraries it needs."""


def interpreter(elf):
    """The loader the file's PT_INTERP names, or None for a file without one."""
    return next((segment.get_interp_name() for segment in elf.iter_segments()
                 if segment["p_type"] == "PT_INTERP"), None)


def needed(elf):
    """The libraries the file's DT_NEEDED entries name, in file order."""
    dynamic = next((segment for segment in elf.iter_segments() if segment["p_type"] == "PT_DYNAMIC"),
                   None)
    return [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"] if dynamic else []

