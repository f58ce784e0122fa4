"""What the page's tests share: the checks they count, bounded waits as
checks, the page's console free of errors."""
from browser import WaitTimeout

CHECKS = []


def check(what, ok, detail=""):
    CHECKS.append((what, bool(ok)))
    print(("ok     " if ok else "FAILED ") + what + (f" ({detail})" if detail and not ok else ""), flush=True)


def waited(what, wait):
    """A check that is a bounded wait: failed with the reason on a time-out."""
    try:
        wait()
        check(what, True)
    except WaitTimeout as e:
        check(what, False, str(e))


def no_errors(b, where):
    errors = b.console_errors()
    check(f"no error in the page's console ({where})", not errors, "; ".join(errors[:3]))


def failed():
    """Prints the count; the checks that failed."""
    bad = [w for w, ok in CHECKS if not ok]
    print(f"{len(CHECKS) - len(bad)} passed, {len(bad)} failed")
    return bad
