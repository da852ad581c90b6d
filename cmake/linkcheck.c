/* Nothing of its own: the layer linked into it is what is checked. */
int tolvexap_linkcheck_anchor;
