"""The pieces of bench/run.py, one job a module:

    prerequisites  what the run needs, checked before anything is built
    catalog        which benchmarks form pairs and curves, and of what kind
    running        configure, build and run the programs, in interleaved rounds
    results        the figures of the runs and their statistics
    explanations   the texts of docs/benchmarks_explained.md, by marker
    machine        the machine, its load, and what the built library binds
    plots          one SVG per curve, drawn with matplotlib
    writer         docs/benchmarks.md and the printed table
    stability      two runs compared, pair by pair and point by point

No module says why a figure is what it is: that is written, once, in
docs/benchmarks_explained.md, which the report carries over.
"""
