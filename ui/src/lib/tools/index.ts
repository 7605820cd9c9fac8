// The page's tools for the chat model: which the active workspace offers and how a call
// runs. The stores that feed them (Google accounts, running tool servers, the assistant)
// plug into `inputs` as they come; until then mail tools have no account and no tool
// server offers anything.

import type { ToolCall, ToolDef } from '../chat/types';
import type { ToolPrefs } from './catalogue';
import { runTool, type RunContext, type ToolDeps, type ToolEnv, type ToolOutcome } from './run';
import { toolsFor, type McpServerTool } from './schemas';

export * from './catalogue';
export { builtinToolDefs, mcpToolName, parseMcpToolName, toolsFor, type McpServerTool, type ToolSetEnv } from './schemas';
export {
  holdsOwnerContent,
  listingOf,
  resolveUnderRoot,
  runTool,
  timeRangeOf,
  unattendedSendRefused,
  type RunContext,
  type SendDecision,
  type SendRequest,
  type ToolDeps,
  type ToolEnv,
} from './run';

export interface ToolInputs {
  googleAccounts: ToolDeps['googleAccounts'];
  /** The tools of the tool servers running now. */
  mcpTools(): McpServerTool[];
  assistant?: ToolDeps['assistant'];
}

export class FrontendTools {
  inputs: ToolInputs = { googleAccounts: () => [], mcpTools: () => [] };

  constructor(
    private readonly prefs: () => ToolPrefs,
    private readonly activeEnv: () => ToolEnv,
  ) {}

  toolsFor(env: Pick<ToolEnv, 'folderRoots' | 'gmailAccountIds' | 'calendarAccountIds' | 'mcpServerIds'>): ToolDef[] {
    return toolsFor(env, this.prefs(), this.inputs.mcpTools());
  }

  toolsForActiveWorkspace(): ToolDef[] {
    return this.toolsFor(this.activeEnv());
  }

  runTool(call: ToolCall, context: RunContext): Promise<ToolOutcome> {
    const inputs = this.inputs;
    return runTool(call, context, {
      prefs: this.prefs,
      googleAccounts: () => inputs.googleAccounts(),
      assistant: inputs.assistant,
    });
  }
}
