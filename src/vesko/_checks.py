"""The checks after sampling: what makes a run's draws doubtful, as messages for SamplingWarnings.

They use vesko.diagnostics (NumPy only), so they cost milliseconds whatever else is installed.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from vesko import diagnostics

# Thresholds the peers warn at.
RHAT_LIMIT = 1.01
ESS_PER_CHAIN = 100
E_BFMI_LIMIT = 0.3

_STUCK_CAUSES = ("a log density that is -inf or NaN almost everywhere around the start, a wrong gradient "
                 "(check it with vesko.check_gradient), a start far out in the tails, or bounds far wider than "
                 "where the mass is")


def depth_limit_message(hits: int, total: int, max_tree_depth: Any) -> str:
    return (f"{hits} of {total} draws after tuning stopped at the tree depth limit max_tree_depth={max_tree_depth}. "
            "When most draws do, the likely causes are a wrong gradient (check it with vesko.check_gradient) or a "
            "poorly parametrised target (scales that differ by orders of magnitude, strong correlations: try "
            "metric='dense', or rescale the coordinates); raise max_tree_depth only when neither applies")


# Draws per block of coordinates the checks take at once: their work arrays are some twenty times a
# block, so a block of this size keeps them small beside the draws however long the run.
CHECK_BLOCK_BYTES = 16 * 2**20


def coordinates_per_block(chains: int, count: int) -> int:
    return max(1, CHECK_BLOCK_BYTES // max(1, 8 * chains * count))


def convergence_messages(draws: np.ndarray, stats: Dict[str, np.ndarray]) -> List[str]:
    """R-hat, bulk and tail ESS, E-BFMI and chains that did not move, for draws shaped (chains, draws, n)."""
    return convergence_messages_in_blocks(lambda start, stop: draws[:, :, start:stop], draws.shape,
                                          stats.get("energy"), block=coordinates_per_block(*draws.shape[:2]))


def convergence_messages_in_blocks(read_columns: Callable[[int, int], np.ndarray], shape: Tuple[int, int, int],
                                   energy: Optional[np.ndarray], block: int) -> List[str]:
    """convergence_messages over draws read `block` coordinates at a time by read_columns(start, stop), which
    returns draws[:, :, start:stop]: memory holds one block (the checks are per coordinate)."""
    chains, count, n = shape
    messages: List[str] = []
    if count < 4:
        return messages
    moved = np.zeros(n, dtype=bool)
    rhat_all, bulk_all, tail_all = np.full(n, np.nan), np.full(n, np.nan), np.full(n, np.nan)
    chain_still = np.ones(chains, dtype=bool)
    for start in range(0, n, max(block, 1)):
        stop = min(start + max(block, 1), n)
        draws = read_columns(start, stop)
        flat = draws.reshape(chains * count, stop - start)
        finite = np.isfinite(flat).all(axis=0)
        moved_here = finite & (flat.min(axis=0, initial=np.inf, where=np.isfinite(flat))
                               < flat.max(axis=0, initial=-np.inf, where=np.isfinite(flat)))
        moved[start:stop] = moved_here
        for chain in np.flatnonzero(chain_still):
            chain_still[chain] = bool(np.all(draws[chain] == draws[chain, :1]))
        if moved_here.any():
            columns = start + np.flatnonzero(moved_here)
            rhat_values, ess_bulk, ess_tail = diagnostics.rhat_and_ess(draws[:, :, moved_here])
            if chains > 1:
                rhat_all[columns] = rhat_values
            bulk_all[columns], tail_all[columns] = ess_bulk, ess_tail
        del draws, flat
    if not moved.all():
        stuck = np.flatnonzero(~moved)
        if stuck.size == n:
            messages.append(f"the chains did not move: every draw of every chain is the same point in each of the "
                            f"{n} coordinates, so no diagnostic can be computed. Likely causes: {_STUCK_CAUSES}")
        else:
            messages.append(f"{stuck.size} of {n} coordinates never changed in any chain (first: coordinate "
                            f"{int(stuck[0])}) and have no diagnostics. Likely causes: {_STUCK_CAUSES}")
    if not moved.any():
        return messages
    columns = np.flatnonzero(moved)
    if chains > 1:
        rhat = rhat_all[columns]
        stuck_chains = np.flatnonzero(chain_still).tolist()
        if stuck_chains:
            messages.append(f"chains {stuck_chains} did not move (every draw is their start) while the others did. "
                            f"Likely causes: {_STUCK_CAUSES}")
        high = np.flatnonzero(~(rhat <= RHAT_LIMIT))
        if high.size:
            worst = int(np.nanargmax(np.where(np.isnan(rhat), -np.inf, rhat))) if np.any(~np.isnan(rhat)) else 0
            messages.append(f"R-hat is above {RHAT_LIMIT} for {high.size} of {n} coordinates (largest "
                            f"{rhat[worst]:.3g} at coordinate {int(columns[worst])}): the chains have not mixed; "
                            "run longer or check the model")
    ess = np.minimum(bulk_all[columns], tail_all[columns])
    needed = ESS_PER_CHAIN * chains
    low = np.flatnonzero(~(ess >= needed))
    if low.size:
        smallest = float(np.nanmin(ess)) if np.any(~np.isnan(ess)) else float("nan")
        messages.append(f"the effective sample size (bulk or tail) is below {needed} ({ESS_PER_CHAIN} per chain "
                        f"for {chains} chains) for {low.size} of {n} coordinates (smallest {smallest:.0f}); run "
                        "more draws")
    if energy is not None and energy.ndim == 2 and energy.shape[1] >= 2:
        bfmi = diagnostics.e_bfmi(energy)
        low_chains = np.flatnonzero(bfmi < E_BFMI_LIMIT).tolist()
        if low_chains:
            values = ", ".join(f"{value:.2f}" for value in bfmi[low_chains])
            messages.append(f"E-BFMI is below {E_BFMI_LIMIT} in chains {low_chains} ({values}): the sampler "
                            "explores the energy levels poorly, usually because of heavy tails or a poor metric; "
                            "reparameterise the model")
    return messages
