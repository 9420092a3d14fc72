"""``python -m korvelproto``: the command line (see ``korvelproto.cli``)."""

from .cli import main

raise SystemExit(main())
