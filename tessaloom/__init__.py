"""tessaloom: the numerical core of single-cell gene-expression analysis."""
