"""The album's accounts: what became of each entry, the summary line, and the exit code."""
from collections import Counter

from . import codes

# What an entry may become, in the summary's order.
MADE, KEPT, FAILED, STOPPED, NOT_STARTED = "made", "kept", "failed", "stopped", "not started"


def summary(states, listed):
    """The summary's figures for entries in these states, as words."""
    c = Counter(states)
    parts = [f"{c[MADE]} made"]
    if c[KEPT]:
        parts.append(f"{c[KEPT]} already made (kept as they were)")
    if c[FAILED]:
        parts.append(f"{c[FAILED]} failed")
    if c[STOPPED]:
        parts.append(f"{c[STOPPED]} stopped (" + ("its partial video" if c[STOPPED] == 1
                                                   else "their partial videos") + " removed)")
    if c[NOT_STARTED]:
        parts.append(f"{c[NOT_STARTED]} not started")
    n = len(states)
    return (f"album of {n} {'entry' if n == 1 else 'entries'}: " + ", ".join(parts),
            "" if listed else "; the list was not read to its end")


def exit_code(entries, stopping, disk_full, list_status):
    """The album's exit code, from its entries ((state, status) each, in the list's order):
    6 for a full disk, which ended it at once; 130 when stopped; else the first entry not made;
    else the list's own failure (vishost has said why)."""
    if disk_full:
        return codes.OUTPUT
    if stopping:
        return codes.STOPPED
    failed = [status for state, status in entries if state == FAILED]
    if failed:
        return failed[0]
    if not entries:
        return list_status or codes.AUDIO
    return codes.OK if list_status in (codes.OK, codes.AUDIO) else list_status


def ended_export(status, told, stopping, complete):
    """What an export's end makes of its entry (status its exit code, negative for a signal; told
    whether the album's stop reached it; complete whether its video was written whole): one the
    album stopped is stopped, however it ended."""
    if status == 0 and complete:
        return "complete"
    if told or stopping and status in (0, codes.STOPPED):
        return STOPPED
    return FAILED
