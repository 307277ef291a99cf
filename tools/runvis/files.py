"""Moving a finished output into its place: the one rename of every output run-vis makes."""
import os


def place(partial, out, overwrite):
    """Moves the complete file partial to out. Without overwrite a file that stands at out (one
    that appeared meanwhile, too) is kept and FileExistsError raised; any other failure is an
    OSError. partial is gone once out holds it."""
    if overwrite:
        os.replace(partial, out)
        return
    try:
        # A link fails where a file stands, where a rename would replace it.
        os.link(partial, out)
    except FileExistsError:
        raise
    except OSError:
        # A file system without links: the check and the rename, a moment apart.
        if os.path.lexists(out):
            raise FileExistsError(out) from None
        os.replace(partial, out)
        return
    os.unlink(partial)
