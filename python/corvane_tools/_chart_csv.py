"""Price bars from the CSV files traders have: the reading half of :mod:`corvane_tools.chart`.

Headers are matched in any case: a stamp column (``date``, ``time``, ``timestamp`` or
``datetime``, or separate ``date`` and ``time`` columns), ``open``/``high``/``low``/``close`` (or
only ``close``) and an optional ``volume`` (MetaTrader's ``<DATE>``, ``<CLOSE>``, ... too);
``columns=`` maps other names. Files are comma, semicolon,
tab or ``|`` separated (read from the header line); with ``;`` or tab, a decimal comma is read too.
"""

from __future__ import annotations

import os
import re
from typing import TYPE_CHECKING, Any, Literal, Mapping, Optional

import numpy as np

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["ChartError", "ROLES", "read_bars", "parse_columns"]

#: The columns a chart reads, in the order and spelling of the frame it returns.
ROLES = ("date", "open", "high", "low", "close", "volume")
_CANONICAL = {"open": "Open", "high": "High", "low": "Low", "close": "Close", "volume": "Volume"}
_STAMP_NAMES = ("date", "timestamp", "datetime", "time", "date/time", "date time")
_ALIASES = {"close": ("close", "last", "price"), "volume": ("volume", "vol")}

_MARK = re.compile(r"@\{(\w+)(?::([^}]*))?\}")


class ChartError(ValueError):
    """Bars or options the chart cannot use, in one line.

    The text names each option once, as ``@{name}`` or ``@{name:example}``: ``str()`` gives the
    Python argument (``date_format="%d/%m/%Y"``), :meth:`cli` the command's option
    (``--date-format %d/%m/%Y``), so each surface's hint names what its user can type.
    """

    def __init__(self, text: str) -> None:
        self.text = text
        super().__init__(_MARK.sub(_python_option, text))

    def cli(self) -> str:
        return _MARK.sub(_cli_option, self.text)


def _python_option(m: re.Match[str]) -> str:
    name, example = m.group(1), m.group(2)
    return f"{name}={example!r}" if example is not None else f"{name}="


def _cli_option(m: re.Match[str]) -> str:
    name, example = m.group(1), m.group(2)
    option = "--" + name.replace("_", "-")
    return f"{option} {_shell_word(example)}" if example is not None else option


def _shell_word(text: str) -> str:
    return text if re.fullmatch(r"[\w%/.:=,+-]+", text) else "'" + text.replace("'", "'\\''") + "'"


def parse_columns(text: str) -> dict[str, str]:
    """``date=Time,close=Last`` as ``{"date": "Time", "close": "Last"}``."""
    mapping: dict[str, str] = {}
    for item in text.split(","):
        role, sep, header = item.partition("=")
        role = role.strip().lower()
        if not sep or not header.strip() or role not in ROLES:
            raise ChartError(f"@{{columns}} got {item.strip()!r}; write role=header pairs, the "
                             f"roles being {', '.join(ROLES)}, e.g. "
                             f"@{{columns:date=Time,close=Last}}")
        mapping[role] = header.strip()
    return mapping


def _separator(path: str) -> str:
    with open(path, encoding="utf-8-sig", newline="") as f:
        header = f.readline()
    if not header.strip():
        raise ChartError(f"{path} is empty; it needs a header line such as "
                         f"Date,Open,High,Low,Close,Volume")
    counts = {sep: header.count(sep) for sep in (",", ";", "\t", "|")}
    return max(counts, key=lambda s: counts[s])


def _pick(frame: pd.DataFrame, path: str, columns: Mapping[str, str]) -> dict[str, str]:
    """The CSV header of each role found."""
    headers = [str(c) for c in frame.columns]
    lower: dict[str, list[str]] = {}
    for h in headers:
        # MetaTrader writes <DATE>, <CLOSE>, ...
        lower.setdefault(h.strip().strip("<>").lower(), []).append(h)
    picked: dict[str, str] = {}
    for role, header in columns.items():
        if header not in headers:
            match = lower.get(header.strip().lower(), [])
            if len(match) != 1:
                raise ChartError(f"{path} has no column {header!r} for @{{columns}} {role}= (it "
                                 f"has: {', '.join(headers)})")
            header = match[0]
        picked[role] = header
    taken = set(picked.values())
    for role in ROLES:
        if role in picked:
            continue
        names = _STAMP_NAMES if role == "date" else _ALIASES.get(role, (role,))
        for name in names:
            found = [h for h in lower.get(name, []) if h not in taken]
            if len(found) > 1:
                raise ChartError(f"{path} has {len(found)} columns named {name!r} in different "
                                 f"cases ({', '.join(found)}); pick one with "
                                 f"@{{columns:{role}={found[0]}}}")
            if found:
                picked[role] = found[0]
                taken.add(found[0])
                break
    if "date" not in picked:
        raise ChartError(f"{path} has no date column (it has: {', '.join(headers)}); name it "
                         f"Date, Timestamp or Datetime, or map it with "
                         f"@{{columns:date={headers[0] if headers else 'Time'}}}")
    if "close" not in picked:
        raise ChartError(f"{path} has no close column (it has: {', '.join(headers)}); name it "
                         f"Close, or map it with @{{columns:close=Last}}")
    if ("high" in picked) != ("low" in picked):
        have, lack = ("high", "low") if "high" in picked else ("low", "high")
        raise ChartError(f"{path} has a {have} column but no {lack} column; add it, or map it "
                         f"with @{{columns:{lack}=...}}")
    return picked


def _numbers(values: pd.Series, header: str, path: str, decimal_comma: bool) -> Any:
    import pandas as pd

    if values.dtype.kind in "biuf":
        return values.astype(float)
    text = values.astype("string").str.strip()
    text = text.mask(text.str.lower().isin(_MISSING), "")
    if decimal_comma:
        text = text.str.replace(",", ".", regex=False)
    else:  # "1,234.50" and "22,351,900" (quoted): thousands separators
        text = text.str.replace(r"(?<=\d),(?=\d{3}(?:\D|$))", "", regex=True)
    out = pd.to_numeric(text, errors="coerce")
    bad = out.isna() & text.notna() & (text != "")
    if bad.any():
        row = int(np.flatnonzero(bad.to_numpy())[0])
        raise ChartError(f"{path}: {header} holds {str(values.iloc[row])!r} in data row "
                         f"{row + 1}, which is not a number; leave a missing bar empty")
    return out.astype(float)


#: Cells that mean "no value" (Yahoo writes null, spreadsheets #N/A).
_MISSING = ("nan", "na", "n/a", "#n/a", "null", "none", "-")

_SLASH = re.compile(r"^\s*(\d{1,2})[/.](\d{1,2})[/.]\d{2,4}\b")


def _slash_order(text: pd.Series, path: str, header: str) -> Optional[str]:
    """``%d/%m/%Y`` or ``%m/%d/%Y`` for dd/mm or mm/dd dates, refusing to guess between them."""
    parts = text.str.extract(_SLASH)
    if parts.isna().to_numpy().any():
        return None
    first, second = parts[0].astype(int), parts[1].astype(int)
    sep = "." if "." in str(text.iloc[0]).split()[0] else "/"
    year = "%Y" if len(re.split(r"[/.]", str(text.iloc[0]).split()[0])[2]) == 4 else "%y"
    rest = str(text.iloc[0]).strip().split(maxsplit=1)
    clock = ""
    if len(rest) > 1:
        clock = " %H:%M:%S" if rest[1].count(":") == 2 else " %H:%M"
    if (first > 12).any() and not (second > 12).any():
        return f"%d{sep}%m{sep}{year}{clock}"
    if (second > 12).any() and not (first > 12).any():
        return f"%m{sep}%d{sep}{year}{clock}"
    if sep == ".":  # 05.01.2024 is day-first wherever dots are written
        return f"%d.%m.{year}{clock}"
    raise ChartError(f"{path}: the {header} values such as {str(text.iloc[0])!r} read as day/month "
                     f"and as month/day; say which with @{{date_format:%d/%m/%Y}} or "
                     f"@{{date_format:%m/%d/%Y}}")


def _stamps(raw: pd.Series, header: str, path: str, date_format: Optional[str],
            tz: Optional[str]) -> pd.DatetimeIndex:
    import pandas as pd

    if raw.isna().any():
        row = int(np.flatnonzero(raw.isna().to_numpy())[0])
        raise ChartError(f"{path}: data row {row + 1} has no {header}; every bar needs a stamp")
    if raw.dtype.kind in "iuf" and date_format is None:
        # Epoch stamps (UTC): seconds, or milliseconds where that would be past the year 5000.
        unit: Literal["s", "ms"] = "s"
        if float(np.nanmax(np.abs(raw.to_numpy(dtype=float)))) > 1e11:
            unit = "ms"
        stamps = pd.DatetimeIndex(pd.to_datetime(pd.Series(raw.to_numpy(dtype=float)), unit=unit,
                                                utc=True))
    else:
        text = raw.astype("string").str.strip()
        fmt = date_format or _slash_order(text, path, header)
        how = f"does not match @{{date_format:{fmt}}}" if fmt else \
            "is not a date this reader knows; give its format with @{date_format:%d-%m-%Y %H:%M}"
        if fmt is None and int(pd.__version__.split(".")[0]) >= 2:
            # ISO stamps, else pandas reads each stamp by itself (pandas 1 infers either way).
            fmt = "ISO8601"
            try:
                pd.to_datetime(text.iloc[:1], format=fmt)
            except ValueError:
                fmt = "mixed"
        stamps = _parse(text, fmt, path, header, how, keep_instants=tz is not None)
    if tz is not None:
        try:
            stamps = (stamps.tz_convert(tz) if stamps.tz is not None else
                      stamps.tz_localize(tz, ambiguous="NaT", nonexistent="NaT"))
        except (ValueError, KeyError) as exc:
            raise ChartError(f"@{{tz}} {tz!r} is not a time zone ({exc}); pass a name such as "
                             f"@{{tz:America/New_York}} or @{{tz:UTC}}") from None
        if stamps.isna().any():
            row = int(np.flatnonzero(stamps.isna())[0])
            raise ChartError(f"{path}: the {header} of data row {row + 1} does not exist or is "
                             f"ambiguous in {tz} (a daylight-saving change); write stamps with "
                             f"their UTC offset")
    return stamps


def _parse(text: pd.Series, fmt: Optional[str], path: str, header: str, how: str,
           keep_instants: bool) -> pd.DatetimeIndex:
    import warnings

    import pandas as pd

    def attempt(utc: bool) -> pd.Series:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return pd.to_datetime(text, format=fmt, errors="coerce", utc=utc)

    try:
        stamps = attempt(False)
        mixed = stamps.dtype == object
    except ValueError:  # offsets that differ across the file (a daylight-saving change)
        mixed = True
    if mixed:
        if keep_instants:  # converted to the zone asked for
            stamps = attempt(True)
        else:
            # Offsets that change within the file are a daylight-saving change of one zone: the
            # exchange's wall-clock time, as written, is what the bars are read by.
            text = text.str.replace(r"(?:Z|[+-]\d{2}:?\d{2})$", "", regex=True)
            stamps = attempt(False)
    bad = stamps.isna()
    if bad.any():
        row = int(np.flatnonzero(bad.to_numpy())[0])
        raise ChartError(f"{path}: the {header} {str(text.iloc[row])!r} in data row {row + 1} "
                         f"{how}")
    return pd.DatetimeIndex(stamps)


def read_bars(path: str, *, date_format: Optional[str] = None,
              columns: Optional[Mapping[str, str]] = None,
              tz: Optional[str] = None) -> pd.DataFrame:
    """The bars of a CSV file, oldest first, on a ``DatetimeIndex`` named ``Date``.

    Returns a frame with ``Close`` and whichever of ``Open``, ``High``, ``Low``, ``Volume`` the
    file has; ``attrs["name"]`` is the file name without its extension. Raises
    :class:`ChartError` (or ``OSError`` for a file that cannot be opened).
    """
    import pandas as pd

    sep = _separator(path)
    try:
        frame = pd.read_csv(path, sep=sep, dtype=str, keep_default_na=False, skipinitialspace=True,
                            encoding="utf-8-sig")
    except pd.errors.ParserError as exc:
        line = str(exc).strip().splitlines()[-1]
        raise ChartError(f"{path}: {line}") from None
    if frame.empty:
        raise ChartError(f"{path} has a header but no bars")
    picked = _pick(frame, path, {k.lower(): v for k, v in (columns or {}).items()})
    stamp = frame[picked["date"]].replace("", None)
    header = picked["date"]
    clock = next((h for h in frame.columns
                  if str(h).strip().strip("<>").lower() == "time" and h != header), None)
    if (clock is not None and header.strip().strip("<>").lower() == "date"
            and "date" not in (columns or {})):
        # Separate Date and Time columns: one stamp.
        stamp = frame[header].str.strip() + " " + frame[clock].str.strip()
        header = f"{header} {clock}"
    numeric = pd.to_numeric(stamp, errors="coerce")
    if date_format is None and numeric.notna().all() and (numeric.abs() > 1e8).all():
        stamp = numeric
    index = _stamps(stamp, header, path, date_format, tz)
    out = pd.DataFrame(index=pd.DatetimeIndex(index, name="Date"))
    for role in ROLES[1:]:
        if role in picked:
            out[_CANONICAL[role]] = _numbers(frame[picked[role]].replace("", None), picked[role],
                                             path, decimal_comma=sep != ",").to_numpy()
    if not out.index.is_monotonic_increasing:
        out = out.sort_index(kind="stable")  # files written newest first
    dup = out.index.duplicated()
    if dup.any():
        label = out.index[int(np.flatnonzero(dup)[0])]
        raise ChartError(f"{path} has two bars stamped {label}; remove the duplicate rows")
    out.attrs["name"] = os.path.splitext(os.path.basename(path))[0]
    return out
